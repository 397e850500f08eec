// The directory in a PostgreSQL database that many machines share.
//
// Every wait is bounded: the connection (connect_timeout), each statement on
// the server (statement_timeout) and, should the server or the network stop
// answering altogether, the client's own deadline around every exchange
// (the socket is polled, never read blocking). Keepalives and
// tcp_user_timeout end a connection whose peer vanished.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "appmgr/DirectoryBackend.h"
#include "appmgr/DirectorySchema.h"
#include "common/Integer.h"
#include "common/Owned.h"

namespace tqappmgr {
namespace {

using Clock = std::chrono::steady_clock;

// How long an exchange may take before the client gives up on the server:
// the server's statement timeout, plus time for its answer to arrive.
constexpr std::chrono::milliseconds kExchangeWait(kBusyTimeoutMs + 2000);
// The writer's statements (a loaded script) may run longer than a lookup.
constexpr int kWriterStatementTimeoutMs = 60000;
constexpr std::chrono::milliseconds kWriterExchangeWait(kWriterStatementTimeoutMs + 2000);
// Type ids of the parameters the writer binds.
constexpr Oid kBigintType = 20;
constexpr Oid kTextType = 25;
// Serialises the writers of one database (pg_advisory_xact_lock).
constexpr char kWriterLock[] = "SELECT pg_advisory_xact_lock(7405)";

using ConnectionPtr = tqcommon::Owned<PGconn, PQfinish>;
using ResultPtr = tqcommon::Owned<PGresult, PQclear>;

// ?1, ?2... become $1, $2...: the texts are shared with SQLite.
std::string withDollarParameters(const std::string& text) {
    std::string converted = text;
    for (size_t at = 0; at + 1 < converted.size(); ++at) {
        if (converted[at] == '?' && std::isdigit(static_cast<unsigned char>(converted[at + 1]))) {
            converted[at] = '$';
        }
    }
    return converted;
}

// SQLite's INTEGER is 64-bit; PostgreSQL's is 32.
std::string withBigints(std::string text) {
    static constexpr char kInteger[] = "INTEGER";
    for (size_t at = text.find(kInteger); at != std::string::npos;
         at = text.find(kInteger, at + 1)) {
        text.replace(at, sizeof kInteger - 1, "BIGINT");
    }
    return text;
}

// The schema version in a text column; 0 when it is no number.
int versionOf(const char* text) {
    int version = 0;
    return tqcommon::parseInteger(text, version) ? version : 0;
}

std::string errorText(const char* message) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.empty() ? "no answer from the server in time" : text;
}

// Connects with bounded waits; keywords given in the URI win over these.
ConnectionPtr connect(const std::string& uri, int statementTimeoutMs, bool readOnly,
                      const char* databaseName = nullptr) {
    std::string options = "-c statement_timeout=" + std::to_string(statementTimeoutMs);
    if (readOnly) {
        options += " -c default_transaction_read_only=on";
    }
    std::vector<const char*> keys = {
        "connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval",
        "keepalives_count", "tcp_user_timeout", "options",         "dbname"};
    std::vector<const char*> values = {"3",        "1", "5", "2", "3", "10000", options.c_str(),
                                       uri.c_str()};
    if (databaseName != nullptr) {
        keys.push_back("dbname");
        values.push_back(databaseName);
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    ConnectionPtr connection(PQconnectdbParams(keys.data(), values.data(), 1));
    if (connection && PQstatus(connection.get()) == CONNECTION_OK) {
        PQsetnonblocking(connection.get(), 1);
    }
    return connection;
}

// Waits until the socket is ready for `events`; false when `deadline` passed.
bool waitForSocket(PGconn* connection, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd socket{PQsocket(connection), events, 0};
        const int ready = ::poll(&socket, 1, static_cast<int>(left));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// The result of the command just sent (of several, the first failure or the
// last result); null when the connection failed or `deadline` passed first.
ResultPtr awaitResult(PGconn* connection, Clock::time_point deadline) {
    for (int pending; (pending = PQflush(connection)) != 0;) {
        if (pending < 0 || !waitForSocket(connection, POLLIN | POLLOUT, deadline) ||
            !PQconsumeInput(connection)) {
            return nullptr;
        }
    }
    ResultPtr kept;
    for (;;) {
        while (PQisBusy(connection)) {
            if (!waitForSocket(connection, POLLIN, deadline) || !PQconsumeInput(connection)) {
                return nullptr;
            }
        }
        ResultPtr next(PQgetResult(connection));
        if (!next) {
            return kept;
        }
        if (!kept || PQresultStatus(kept.get()) != PGRES_FATAL_ERROR) {
            kept = std::move(next);
        }
    }
}

bool succeeded(const ResultPtr& result) {
    if (!result) {
        return false;
    }
    const ExecStatusType status = PQresultStatus(result.get());
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

class PostgresRows : public Rows {
public:
    explicit PostgresRows(const PGresult* result) : m_result(result) {}
    Step step() override { return ++m_row < PQntuples(m_result) ? Step::Row : Step::Done; }
    bool isNull(int column) const override { return PQgetisnull(m_result, m_row, column) != 0; }
    int64_t integer(int column) const override {
        int64_t value = 0;
        (void)tqcommon::parseInteger(PQgetvalue(m_result, m_row, column), value);
        return value;
    }
    std::string text(int column) const override {
        return std::string(PQgetvalue(m_result, m_row, column),
                           static_cast<size_t>(PQgetlength(m_result, m_row, column)));
    }

private:
    const PGresult* m_result;
    int m_row = -1;
};

// A query-only connection that listens on the directory's change channel.
class PostgresReader : public ReadBackend {
public:
    PostgresReader(const std::string& uri, ConnectionPtr connection, bool listening)
        : ReadBackend(uri), m_connection(std::move(connection)), m_listening(listening) {}

    CYxError run(Query query, std::initializer_list<int64_t> parameters,
                 const std::function<CYxError(Rows&)>& read) override {
        static constexpr size_t kMostParameters = 4;
        const CYxError failed(tqerr::kIo, nullptr);
        if (parameters.size() > kMostParameters) {
            return failed;
        }
        const Clock::time_point deadline = Clock::now() + kExchangeWait;
        const std::string name = "tq_lookup_" + std::to_string(static_cast<size_t>(query));
        if (!prepare(query, name, deadline)) {
            return failed;
        }
        std::array<std::array<char, 24>, kMostParameters> texts{};
        std::array<const char*, kMostParameters> values{};
        size_t count = 0;
        for (const int64_t parameter : parameters) {
            (void)std::snprintf(texts[count].data(), texts[count].size(), "%lld",
                                static_cast<long long>(parameter));
            values[count] = texts[count].data();
            ++count;
        }
        if (PQsendQueryPrepared(m_connection.get(), name.c_str(), static_cast<int>(count),
                                values.data(), nullptr, nullptr, 0) == 0) {
            return failed;
        }
        const ResultPtr result = awaitResult(m_connection.get(), deadline);
        if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
            return failed;
        }
        PostgresRows rows(result.get());
        return read(rows);
    }

    bool reportsChanges() const override { return m_listening; }

    // Notifications of commits that arrived since the last look (one
    // non-blocking read of the socket), or the end of the connection.
    //
    // A notification is sent once the commit is visible, and travels apart
    // from the writer's answer: a lookup right after a commit could come
    // before it. The server hands a connection its pending notifications
    // before it answers any command, so after a pause the look makes one
    // round trip (an empty command), which brings every notification of a
    // commit that was visible when it started. Lookups in quick succession
    // rely on the notifications alone.
    Freshness look(bool afterPause) override {
        PGconn* connection = m_connection.get();
        if (PQconsumeInput(connection) == 0 || PQstatus(connection) != CONNECTION_OK) {
            return Freshness::Lost;
        }
        if (!m_listening) {
            return Freshness::Changed;
        }
        if (afterPause && !roundTrip()) {
            return Freshness::Lost;
        }
        bool notified = false;
        while (PGnotify* notification = PQnotifies(connection)) {
            notified = true;
            PQfreemem(notification);
        }
        return notified ? Freshness::Changed : Freshness::Unchanged;
    }

private:
    bool roundTrip() {
        if (PQsendQuery(m_connection.get(), "") == 0) {
            return false;
        }
        const ResultPtr result = awaitResult(m_connection.get(), Clock::now() + kExchangeWait);
        return result && PQresultStatus(result.get()) == PGRES_EMPTY_QUERY;
    }

    bool prepare(Query query, const std::string& name, Clock::time_point deadline) {
        bool& prepared = m_prepared[static_cast<size_t>(query)];
        if (prepared) {
            return true;
        }
        const std::string text = withDollarParameters(kQueryText[static_cast<size_t>(query)]);
        prepared = PQsendPrepare(m_connection.get(), name.c_str(), text.c_str(), 0, nullptr) != 0 &&
                   succeeded(awaitResult(m_connection.get(), deadline));
        return prepared;
    }

    ConnectionPtr m_connection;
    bool m_listening;
    std::array<bool, kQueryCount> m_prepared{};
};

class PostgresWriter : public WriteBackend {
public:
    explicit PostgresWriter(ConnectionPtr connection) : m_connection(std::move(connection)) {}

    CYxError execute(const std::string& sql, const std::string& what) override {
        if (PQsendQuery(m_connection.get(), sql.c_str()) == 0) {
            return failure(what);
        }
        return check(awaitResult(m_connection.get(), Clock::now() + kWriterExchangeWait), what);
    }

    CYxError write(const std::string& sql, const std::string& what,
                   const std::vector<Value>& parameters) override {
        std::vector<std::string> texts;
        std::vector<Oid> types;
        for (const Value& value : parameters) {
            if (const int64_t* number = std::get_if<int64_t>(&value)) {
                texts.push_back(std::to_string(*number));
                types.push_back(kBigintType);
            } else {
                texts.push_back(std::get<std::string>(value));
                types.push_back(kTextType);
            }
        }
        std::vector<const char*> values;
        values.reserve(texts.size());
        for (const std::string& text : texts) {
            values.push_back(text.c_str());
        }
        return check(send(withDollarParameters(sql), types, values), what);
    }

    CYxError forEachRow(
        const std::string& query,
        const std::function<void(const std::vector<std::string>&)>& onRow) override {
        const ResultPtr result = send(query, {}, {});
        const CYxError checked = check(result, "cannot read rows");
        if (checked.IsError()) {
            return checked;
        }
        PostgresRows rows(result.get());
        std::vector<std::string> columns(static_cast<size_t>(PQnfields(result.get())));
        while (rows.step() == Rows::Step::Row) {
            for (size_t column = 0; column < columns.size(); ++column) {
                columns[column] = rows.text(static_cast<int>(column));
            }
            onRow(columns);
        }
        return CYxError();
    }

    CYxError begin() override {
        return execute(std::string("BEGIN; ") + kWriterLock, "cannot begin a transaction");
    }

    CYxError schemaVersion(int& version) override {
        std::string text = "0";
        const auto take = [&](const std::vector<std::string>& row) { text = row[0]; };
        CYxError result = forEachRow("SELECT to_regclass('directory_schema') IS NOT NULL", take);
        version = 0;
        if (result.IsError() || text != "t") {
            return result;
        }
        result = forEachRow("SELECT max(version) FROM directory_schema", take);
        version = versionOf(text.c_str());
        return result;
    }

    CYxError isEmpty(bool& empty) override {
        empty = true;
        return forEachRow("SELECT count(*) FROM pg_tables WHERE schemaname = current_schema()",
                          [&](const std::vector<std::string>& row) { empty = row[0] == "0"; });
    }

    CYxError createSchema() override {
        return execute(withBigints(kTablesSql) + kPostgresExtrasSql +
                           "INSERT INTO directory_schema (version) VALUES (" +
                           std::to_string(kSchemaVersion) + ");",
                       "cannot create the directory tables");
    }

private:
    ResultPtr send(const std::string& sql, const std::vector<Oid>& types,
                   const std::vector<const char*>& values) {
        if (PQsendQueryParams(m_connection.get(), sql.c_str(), static_cast<int>(values.size()),
                              types.data(), values.data(), nullptr, nullptr, 0) == 0) {
            return nullptr;
        }
        return awaitResult(m_connection.get(), Clock::now() + kWriterExchangeWait);
    }

    CYxError check(const ResultPtr& result, const std::string& what) {
        if (succeeded(result)) {
            return CYxError();
        }
        return failure(what, result ? PQresultErrorMessage(result.get()) : nullptr);
    }

    CYxError failure(const std::string& what, const char* message = nullptr) {
        const char* reason =
            message != nullptr && *message != '\0' ? message : PQerrorMessage(m_connection.get());
        return storeFailure(what + ": " + errorText(reason));
    }

    ConnectionPtr m_connection;
};

// libpq says no more than "certificate verify failed" when it refuses the
// server's certificate; the message adds what to look at, with the files
// this connection used (from the URI, or PGSSLROOTCERT, PGSSLCRL, PGSSLCRLDIR).
std::string refusedCertificateHint(PGconn* connection) {
    std::map<std::string, std::string> used;
    if (PQconninfoOption* options = PQconninfo(connection)) {
        for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
            const std::string keyword = option->keyword;
            if (option->val != nullptr &&
                (keyword.compare(0, 3, "ssl") == 0 || keyword == "host" || keyword == "port")) {
                used[option->keyword] = option->val;
            }
        }
        PQconninfoFree(options);
    }
    const std::string root =
        used["sslrootcert"].empty() ? "~/.postgresql/root.crt" : used["sslrootcert"];
    std::string lists;
    std::string listOptions;
    if (!used["sslcrl"].empty()) {
        lists = "sslcrl " + used["sslcrl"];
        listOptions = " -CRL " + used["sslcrl"];
    }
    if (!used["sslcrldir"].empty()) {
        lists += (lists.empty() ? "" : " or ") + std::string("sslcrldir ") + used["sslcrldir"];
        listOptions += " -CRLpath " + used["sslcrldir"];
    }
    return " (the directory server's certificate was refused: " +
           (lists.empty() ? std::string()
                          : "it is revoked in " + lists + " or that list is out of date, or ") +
           "it has expired or is not signed by sslrootcert " + root +
           "; openssl s_client -starttls postgres -connect " + used["host"] + ":" + used["port"] +
           " -CAfile " + root + (lists.empty() ? "" : listOptions + " -crl_check") +
           " shows which)";
}

CYxError connectFailure(const std::string& uri, PGconn* connection) {
    const char* reason = connection != nullptr ? PQerrorMessage(connection) : "out of memory";
    std::string message =
        "cannot open the directory database " + printableLocation(uri) + ": " + errorText(reason);
    if (std::strstr(reason, "certificate verify failed") != nullptr) {
        message += refusedCertificateHint(connection);
    }
    // The server is there, the database is not.
    if (std::strstr(reason, "does not exist") != nullptr) {
        return notADirectory(message);
    }
    return storeFailure(message);
}

// postgresql://user:password@host/... : the password of the user part goes.
std::string withoutUserPassword(const std::string& location) {
    const size_t authority = location.find("://") + 3;
    const size_t at = location.find('@', authority);
    const size_t colon = location.find(':', authority);
    if (at == std::string::npos || colon == std::string::npos || colon > at) {
        return location;
    }
    return location.substr(0, colon) + ":***" + location.substr(at);
}

// ...?sslmode=require&password=...: the value of every password parameter goes.
std::string withoutPasswordParameters(std::string location) {
    const std::string kParameter = "password=";
    const size_t query = location.find('?');
    if (query == std::string::npos) {
        return location;
    }
    for (size_t at = location.find(kParameter, query); at != std::string::npos;
         at = location.find(kParameter, at + 1)) {
        const char before = location[at - 1];
        if (before != '?' && before != '&') {
            continue;
        }
        const size_t value = at + kParameter.size();
        const size_t end = std::min(location.find('&', value), location.size());
        location.replace(value, end - value, "***");
    }
    return location;
}

}  // namespace

bool isPostgresLocation(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::string printableLocation(const std::string& location) {
    if (!isPostgresLocation(location)) {
        return location;
    }
    return withoutPasswordParameters(withoutUserPassword(location));
}

std::unique_ptr<ReadBackend> openPostgresReader(const std::string& uri) {
    ConnectionPtr connection = connect(uri, kBusyTimeoutMs, true);
    if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
        return nullptr;
    }
    PGconn* raw = connection.get();
    const Clock::time_point deadline = Clock::now() + kExchangeWait;
    // Listening before the first read: a commit after it is always notified.
    const std::string listen = std::string("LISTEN ") + kChangeChannel;
    const bool listening =
        PQsendQuery(raw, listen.c_str()) != 0 && succeeded(awaitResult(raw, deadline));
    if (PQsendQuery(raw, "SELECT max(version) FROM directory_schema") == 0) {
        return nullptr;
    }
    const ResultPtr version = awaitResult(raw, deadline);
    if (!version || PQresultStatus(version.get()) != PGRES_TUPLES_OK ||
        PQntuples(version.get()) != 1 ||
        versionOf(PQgetvalue(version.get(), 0, 0)) != kSchemaVersion) {
        return nullptr;
    }
    return std::make_unique<PostgresReader>(uri, std::move(connection), listening);
}

CYxError openPostgresWriter(const std::string& uri, bool create,
                            std::unique_ptr<WriteBackend>& out) {
    ConnectionPtr connection = connect(uri, kWriterStatementTimeoutMs, false);
    if (create && connection && PQstatus(connection.get()) != CONNECTION_OK &&
        std::strstr(PQerrorMessage(connection.get()), "does not exist") != nullptr) {
        // A missing database is created, as a missing SQLite file is: through
        // the server's maintenance database, with the rights of the URI's user.
        const std::string name = PQdb(connection.get()) != nullptr ? PQdb(connection.get()) : "";
        ConnectionPtr maintenance = connect(uri, kWriterStatementTimeoutMs, false, "postgres");
        if (!maintenance || PQstatus(maintenance.get()) != CONNECTION_OK) {
            return connectFailure(uri, connection.get());
        }
        char* quoted = PQescapeIdentifier(maintenance.get(), name.c_str(), name.size());
        PostgresWriter server(std::move(maintenance));
        const std::string statement =
            std::string("CREATE DATABASE ") + (quoted != nullptr ? quoted : "\"\"");
        PQfreemem(quoted);
        const CYxError created = server.execute(statement, "cannot create the database " + name);
        if (created.IsError()) {
            return created;
        }
        connection = connect(uri, kWriterStatementTimeoutMs, false);
    }
    if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
        return connectFailure(uri, connection.get());
    }
    out = std::make_unique<PostgresWriter>(std::move(connection));
    return CYxError();
}

}  // namespace tqappmgr

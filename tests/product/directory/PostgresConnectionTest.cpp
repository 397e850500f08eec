// What only a directory on a database server has: a connection that can be
// lost or left unanswered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "DirectoryTestSupport.h"

namespace {

using tqtest::PostgresDirectoryTest;
using Clock = std::chrono::steady_clock;

bool cellNumberIs(int64_t expected) {
    int64_t number = 0;
    return !tqappmgr::findCellNumber(PostgresDirectoryTest::kCell, number).IsError() &&
           number == expected;
}

// Connections of other clients to the database, ended by the server.
int endOtherConnections(const std::string& uri) {
    PGconn* admin = PQconnectdb(uri.c_str());
    PGresult* result = PQexec(admin,
                              "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                              " WHERE datname = current_database() AND pid <> pg_backend_pid()");
    const int ended = PQntuples(result);
    PQclear(result);
    PQfinish(admin);
    return ended;
}

// While nothing is committed the answer comes from memory: it is given at once
// even while a writer holds every table locked, when a query would wait.
TEST_F(PostgresDirectoryTest, UnchangedAnswerIsGivenWithoutQueryingTheServer) {
    createSampleDirectory();
    ASSERT_TRUE(cellNumberIs(kCellNumber));
    const auto lock = lockDirectory();
    const auto start = Clock::now();
    EXPECT_TRUE(cellNumberIs(kCellNumber));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(PostgresDirectoryTest, LostConnectionIsReopenedByTheNextLookup) {
    createSampleDirectory();
    ASSERT_TRUE(cellNumberIs(kCellNumber));
    ASSERT_EQ(1, endOtherConnections(databasePath()));
    // The remembered answer is not trusted once its notifications can no
    // longer arrive: the lookup opens a new connection and reads again.
    ASSERT_TRUE(runSql(databasePath(), "UPDATE cells SET number = 43 WHERE id = 1"));
    EXPECT_TRUE(cellNumberIs(43));
    EXPECT_TRUE(cellNumberIs(43));
}

// A peer that accepts TCP connections and never says a word: the lookup
// fails within the connect timeout instead of hanging.
TEST_F(PostgresDirectoryTest, SilentServerFailsTheLookupInBoundedTime) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, listen(listener, 4));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    tqtest::ScopedEnvironment silent(
        tqappmgr::kDatabasePathEnv,
        "postgresql://tq@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/directory");
    const auto start = Clock::now();
    int64_t number = 0;
    EXPECT_TRUE(tqappmgr::isFailure(tqappmgr::findCellNumber(kCell, number)));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    close(listener);
}

TEST_F(PostgresDirectoryTest, PasswordIsNotShownInMessages) {
    for (const std::string uri : {"postgresql://tq:secret@127.0.0.1:1/directory",
                                  "postgresql://tq@127.0.0.1:1/directory?password=secret",
                                  "postgres://tq@127.0.0.1:1/"
                                  "directory?sslmode=disable&password=secret&connect_timeout=2"}) {
        std::unique_ptr<tqappmgr::DirectoryWriter> directory;
        const CYxError result = tqappmgr::DirectoryWriter::open(
            uri, tqappmgr::DirectoryWriter::Open::MustExist, directory);
        ASSERT_TRUE(result.IsError()) << "opened a database on port 1";
        EXPECT_EQ(std::string::npos, result.AsString().find("secret")) << result.AsString();
        EXPECT_NE(std::string::npos, result.AsString().find("127.0.0.1:1")) << result.AsString();
    }
}

}  // namespace

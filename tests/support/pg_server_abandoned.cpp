// A test that crashes with its server running: starts a PgServer, says its
// folder and its postmaster's process, then aborts. history_test runs it to
// show that the server and its folder do not outlive the test.

#include "support/pg_server.hpp"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    test_support::PgServer server;
    std::printf("%s\n%lld\n", qPrintable(server.socket_folder()), static_cast<long long>(server.postmaster()));
    std::fflush(stdout);
    std::abort();
}

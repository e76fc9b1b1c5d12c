// quor_extension_ctl's command line: someone trying the extension by hand types it, so it
// explains itself when asked and names what it refuses, before it touches a socket or a
// file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/build_paths.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/server/icmp_echo.hpp"
#include "tools/packet_socket.hpp"

namespace quor::test {
namespace {

ProgramRun run_ctl(const std::string& arguments, const std::string& redirect)
{
    return run_program(QUOR_EXTENSION_CTL_PROGRAM, arguments, redirect);
}

TEST(ExtensionCtlProgram, HelpPrintsTheUsageAndTheCommandsOnStandardOutput)
{
    for (const char* ask : {"--help", "-h", "help"})
    {
        SCOPED_TRACE(ask);
        const ProgramRun r = run_ctl(ask, "2>/dev/null");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output.rfind("usage: quor_extension_ctl credentials USERNAME PASSWORD FILE\n", 0), 0u) << r.output;
        for (const char* command : {"credentials", "message", "ping"})
            EXPECT_NE(r.output.find("\n  " + std::string(command) + " "), std::string::npos)
                << command << " is not explained";
    }
}

// The socket "s" and the file "f" do not exist: each refusal comes before they are used.
// An unknown word is called unknown also as the last one, where it would otherwise read
// as an option missing its value.
TEST(ExtensionCtlProgram, RefusesWhatItCannotUseAndSaysWhy)
{
    const Refusal cases[] = {
        {"", "no command"},
        {"status", "unknown command status"},
        {"--verbose", "unknown command --verbose"},
        {"credentials demo demo-secret", "credentials needs a username, a password and a file"},
        {"message s", "message needs a socket and a text"},
        {"message s '{}' --bogus", "unknown option --bogus"},
        {"message s '{}' --timeout-ms", "missing value for --timeout-ms"},
        {"message s '{}' --timeout-ms soon", "bad value for --timeout-ms: 'soon' (a number from 1 to 600000)"},
        {"message s '{}' --timeout-ms 600001", "bad value for --timeout-ms: '600001' (a number from 1 to 600000)"},
        {"ping", "ping needs a socket"},
        {"ping s --src 10.8.0.2 --dst 10.8.0.1 --bogus", "unknown option --bogus"},
        {"ping s --bogus 1 --src 10.8.0.2 --dst 10.8.0.1", "unknown option --bogus"},
        {"ping s --src 10.8.0.2 --dst", "missing value for --dst"},
        {"ping s --src 10.8.0.2 --dst 10.8.0.1 --count 0", "bad value for --count: '0' (a number from 1 to 1000)"},
        {"ping s --src 10.8.0.2 --dst 10.8.0.1 --count 1001", "bad value for --count: '1001' (a number from 1 to 1000)"},
        {"ping s --src 10.8.0.2 --dst 10.8.0.1 --interval-ms -1",
         "bad value for --interval-ms: '-1' (a number from 0 to 60000)"},
        {"ping s --src 10.8.0.2 --dst 10.8.0.1 --interval-ms ''",
         "bad value for --interval-ms: '' (a number from 0 to 60000)"},
        {"ping s --src 10.8.0.2 --dst 10.8.0.1 --count ' 3'", "bad value for --count: ' 3' (a number from 1 to 1000)"},
        {"ping s --src 10.8.0.2 --dst 10.8.0.1 --count +3", "bad value for --count: '+3' (a number from 1 to 1000)"},
        {"ping s --src 10.8.0.2 --dst 10.8.0.1 --count 3x", "bad value for --count: '3x' (a number from 1 to 1000)"},
        {"ping s --src 10.8.0.2 --dst 10.8.0.1 --timeout-ms 0",
         "bad value for --timeout-ms: '0' (a number from 1 to 60000)"},
        {"ping s --src 10.8.0.2 --dst 10.8.0.1 --timeout-ms 18446744073709551617",
         "bad value for --timeout-ms: '18446744073709551617' (a number from 1 to 60000)"},
        {"ping s --src 10.8.0.2", "ping needs --src and --dst"},
    };
    for (const auto& c : cases)
        expect_refused(QUOR_EXTENSION_CTL_PROGRAM, "quor_extension_ctl", c.arguments, c.why);
}

// The extension host's packet socket, played by the test: it counts the echo requests that
// come in, answers the first `answer` of them, and hangs up at the `limit`-th, so that a
// program sending more than it was asked to ends soon. It stops taking requests before it
// answers that last one, so a request the program sends after reading the answer always
// meets a packet flow that is gone, however the two threads are scheduled.
class PacketFlowStandIn
{
  public:
    PacketFlowStandIn(int answer, int limit) : answer_(answer), limit_(limit)
    {
        char tmpl[] = "/tmp/quor-ctl-XXXXXX";
        EXPECT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/packets.sock";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { serve(); });
    }

    ~PacketFlowStandIn()
    {
        finish();
        for (const int fd : {listener_, stop_[0], stop_[1]})
            ::close(fd);
        std::filesystem::remove_all(dir_);
    }

    const std::string& path() const { return path_; }

    // The requests that came in; called once the program has ended.
    int requests()
    {
        finish();
        return requests_;
    }

  private:
    void finish()
    {
        if (!thread_.joinable())
            return;
        EXPECT_EQ(::write(stop_[1], "x", 1), 1);
        thread_.join();
    }

    void serve()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, 60000) <= 0 || !(fds[0].revents & POLLIN))
            return; // stopped (or never reached) before the program connected
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        while (connection >= 0 && requests_ < limit_)
        {
            // A closed connection is the program's end.
            auto request = tools::receive_message(connection, deadline, 70000);
            if (!request)
                break;
            if (++requests_ == limit_)
            {
                EXPECT_EQ(::shutdown(connection, SHUT_RD), 0);
            }
            if (requests_ > answer_)
                continue;
            const auto reply = icmp_echo_reply(request->data(), request->size());
            EXPECT_EQ(::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL), ssize_t(reply.size()));
        }
        if (connection >= 0)
            ::close(connection);
    }

    std::string dir_, path_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    const int answer_, limit_;
    int requests_ = 0;
    std::thread thread_;
};

// Each value lands where its option says (a count of 2 is two requests, whatever the
// time-out), and a script can tell from the status whether every request was answered:
// the last line says how many were not.
TEST(ExtensionCtlProgram, PingSendsTheCountItIsGivenAndFailsWhenOneGoesUnanswered)
{
    const struct
    {
        const char* options;
        int requests;
        int answer;
        int status;
        const char* summary;
        const char* line; // one more line the output holds
    } cases[] = {
        {"--count 2 --timeout-ms 5000 --interval-ms 0", 2, 2, 0, "2 sent, 2 answered\n",
         "ping 2: reply from 10.8.0.1 in "},
        {"--timeout-ms 2000 --count 2 --interval-ms 0", 2, 1, 1, "2 sent, 1 answered, 1 unanswered\n",
         "ping 2: no reply within 2000 ms\n"},
        {"--count 1 --timeout-ms 300", 1, 0, 1, "1 sent, 0 answered, 1 unanswered\n",
         "ping 1: no reply within 300 ms\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.options);
        PacketFlowStandIn packets(c.answer, c.requests + 1);
        const ProgramRun r =
            run_ctl("ping " + packets.path() + " --src 10.8.0.2 --dst 10.8.0.1 " + c.options, "2>/dev/null");
        EXPECT_EQ(packets.requests(), c.requests);
        EXPECT_EQ(r.status, c.status) << r.output;
        const std::string summary = c.summary;
        EXPECT_TRUE(r.output.ends_with("\n" + summary)) << r.output;
        EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
    }
}

// A packet flow that goes away is no success, however many of the requests sent before
// were answered: the status counts the requests asked for. The flow goes either while a
// reply is awaited, which is told at once rather than after the time-out, or between two
// requests.
TEST(ExtensionCtlProgram, PingFailsWhenThePacketFlowGoesBeforeTheLastRequest)
{
    const struct
    {
        int answer;
        const char* summary;
        const char* gone; // the line that tells when it went
    } cases[] = {
        {1, "1 sent, 1 answered, 2 not sent\n", "ping 2: the packet flow is gone\n"},
        {0, "1 sent, 0 answered, 1 unanswered, 2 not sent\n", "ping 1: the packet flow is gone\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.answer);
        PacketFlowStandIn packets(c.answer, 1);
        const ProgramRun r = run_ctl(
            "ping " + packets.path() + " --src 10.8.0.2 --dst 10.8.0.1 --count 3 --timeout-ms 60000 --interval-ms 0",
            "2>/dev/null");
        EXPECT_EQ(packets.requests(), 1);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(r.output.ends_with(std::string(c.gone) + c.summary)) << r.output;
        EXPECT_EQ(r.output.find("no reply"), std::string::npos) << r.output;
    }
}

} // namespace
} // namespace quor::test

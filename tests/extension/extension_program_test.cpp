// The extension program end to end, as the demo runs it: KelvrinPacketTunnel under the
// stand-in system host, against the loopback test server, with pings through the packet
// flow, app messages, pause and resume, and a stop by signal that ends the process in an
// orderly way. With the extension's own provider class named instead, app messages come
// back unchanged and a stop completes while the tunnel still runs, so the system ends
// the process (leaving what others put at the socket paths meanwhile). A start that fails says why and what the client did while it waited, and
// a second extension on the same sockets is refused while the first runs on.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Foundation/ns_keyed_archiver.hpp"
#include "tests/extension/host_sockets.hpp"
#include "tests/support/server/icmp_echo.hpp"
#include "tests/support/server/loopback_server.hpp"

namespace fs = std::filesystem;
using namespace quor::test;

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> pushed_dns = {"dhcp-option DNS 10.8.0.1"};

class ExtensionProgram : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/quor-extension-XXXXXX";
        dir = ::mkdtemp(tmpl);
        LoopbackServerConfig config = LoopbackServerConfig::standard();
        config.username = "demo";
        config.password = "demo-secret";
        // A DNS server, so that the tunnel's settings are kept for a resume.
        config.push_options.insert(config.push_options.end(), pushed_dns.begin(), pushed_dns.end());
        server = std::make_unique<LoopbackServer>(config);
        server->start();
        profile = client_profile(config, server->udp_port(), false);
        std::ofstream(dir + "/demo.ovpn") << profile;
        writeCredentials("demo-secret");
    }

    void writeCredentials(const std::string& password)
    {
        platform::NSErrorPtr error;
        const auto archive = platform::NSKeyedArchiver::archivedDataWithRootObject(
            platform::NSDictionary{{"username", "demo"}, {"password", password}}, true, &error);
        ASSERT_TRUE(archive);
        std::ofstream(dir + "/creds", std::ios::binary)
            .write(reinterpret_cast<const char*>(archive->data()), static_cast<std::streamsize>(archive->size()));
    }

    void TearDown() override
    {
        if (pid > 0)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            ::close(out);
        server.reset();
        fs::remove_all(dir);
    }

    void writeHostConfiguration(const std::string& extra = "")
    {
        std::ofstream(dir + "/host.conf") << "profile demo.ovpn\ncredentials creds\napp-group group.test\n"
                                             "timeout 20\npacket-socket p.sock\nmessage-socket m.sock\n"
                                             "darwin-notification RESUMED\n"
                                          << extra;
    }

    void run(const std::string& extra = "")
    {
        writeHostConfiguration(extra);
        launch(true);
        ASSERT_TRUE(waitFor("The tunnel is up")) << output;
    }

    // Starts the program under the host configuration in the test's folder; `out` reads
    // its error output, and its standard output too when asked.
    void launch(bool with_stdout) { pid = spawn(with_stdout, true, &out); }

    // Starts one more instance of the program, with or without the host configuration (the
    // one in the test's folder by that name); its output (both streams) is read from *fd.
    pid_t spawn(bool with_stdout, bool with_host, int* fd, const std::string& conf = "host.conf")
    {
        int pipefd[2];
        if (::pipe2(pipefd, O_CLOEXEC) != 0)
            return -1;
        const std::string env = std::string("QUOR_EXTENSION_HOST=") + dir + "/" + conf;
        const std::string program = QUOR_EXTENSION_PROGRAM;
        const pid_t child = ::fork();
        if (child == 0)
        {
            if (with_stdout)
                ::dup2(pipefd[1], STDOUT_FILENO);
            ::dup2(pipefd[1], STDERR_FILENO);
            char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
            char* const envp[] = {with_host ? const_cast<char*>(env.c_str()) : nullptr, nullptr};
            ::execve(program.c_str(), argv, envp);
            ::_exit(127);
        }
        ::close(pipefd[1]);
        *fd = pipefd[0];
        return child;
    }

    bool waitFor(const std::string& text) { return readUntil(out, output, text); }

    // Reads a program's output until the text shows or 20 seconds pass.
    static bool readUntil(int fd, std::string& read, const std::string& text)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (read.find(text) == std::string::npos)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                return read.find(text) != std::string::npos;
            read.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    // The exit status of a program that has said it ended, or -1 when it does not end in
    // time; what it wrote last (a sanitizer's report at exit, say) joins its output.
    static int exitStatus(pid_t child, int fd, std::string& read)
    {
        for (int i = 0; i < 3000; ++i)
        {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child)
            {
                char buf[4096];
                for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
                    read.append(buf, static_cast<std::size_t>(n));
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

    std::string message(const std::string& text)
    {
        const int fd = connect_to(dir + "/m.sock");
        if (fd < 0)
            return "<no socket>";
        ::send(fd, text.data(), text.size(), 0);
        const auto reply = receive(fd, Clock::now() + std::chrono::seconds(10));
        ::close(fd);
        return reply ? std::string(reply->begin(), reply->end()) : "<none>";
    }

    // Echo requests through the packet flow; the number answered.
    int ping(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        const int fd = connect_to(dir + "/p.sock");
        if (fd < 0)
            return -1;
        const int answered = pingOn(fd, count, timeout);
        ::close(fd);
        return answered;
    }

    // The same through a packet client already attached.
    static int pingOn(int fd, int count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        int answered = 0;
        for (int seq = 1; seq <= count; ++seq)
        {
            const auto request = icmp_echo_request("10.8.0.2", "10.8.0.1", 7, static_cast<std::uint16_t>(seq));
            ::send(fd, request.data(), request.size(), 0);
            const auto deadline = Clock::now() + timeout;
            while (auto packet = receive(fd, deadline))
                if (is_icmp_echo_reply(*packet, 7, static_cast<std::uint16_t>(seq)))
                {
                    ++answered;
                    break;
                }
        }
        return answered;
    }

    // Runs one more instance that must be refused, to its end: its output.
    std::string refusedSecond(const std::string& conf)
    {
        int secondOut = -1;
        const pid_t second = spawn(true, true, &secondOut, conf);
        EXPECT_GT(second, 0);
        if (second <= 0)
            return {};
        std::string secondOutput;
        EXPECT_TRUE(readUntil(secondOut, secondOutput, "The extension has ended")) << secondOutput;
        const int status = exitStatus(second, secondOut, secondOutput);
        ::close(secondOut);
        if (status < 0)
        {
            ::kill(second, SIGKILL);
            ::waitpid(second, nullptr, 0);
        }
        EXPECT_EQ(status, 1) << secondOutput;
        EXPECT_EQ(secondOutput.find("Starting the tunnel"), std::string::npos) << secondOutput;
        // No tunnel ran in it: it has no packets to count.
        EXPECT_EQ(secondOutput.find("Packets into the tunnel"), std::string::npos) << secondOutput;
        return secondOutput;
    }

    // Stops the program by signal; its exit status, or -1 when it does not end in time.
    int stop()
    {
        ::kill(pid, SIGTERM);
        return ended();
    }

    // Waits for the program's own end; its exit status, or -1 when it does not end in time.
    int ended()
    {
        waitFor("The extension has ended");
        const int status = exitStatus(pid, out, output);
        if (status >= 0)
            pid = -1;
        return status;
    }

    std::string dir;
    std::string profile;
    std::unique_ptr<LoopbackServer> server;
    pid_t pid = -1;
    int out = -1;
    std::string output;
};

TEST_F(ExtensionProgram, CarriesPingsAnswersTheAppPausesResumesAndStopsInOrder)
{
    run();
    EXPECT_NE(output.find("Starting the tunnel with provider QuorSDKTunnel.QuorPacketTunnelProvider"),
              std::string::npos);
    EXPECT_NE(output.find("Network settings applied: remote 127.0.0.1; IPv4 10.8.0.2/255.255.255.0; DNS 10.8.0.1"),
              std::string::npos);
    // The clean slate before the first settings removes nothing.
    EXPECT_EQ(output.find("Network settings removed"), std::string::npos) << output;
    // The host says the tunnel is up when the start completes, and the provider records
    // CONNECTED just after that completion returns: a status asked at once may still see
    // the step before it.
    std::string status;
    for (int i = 0; i < 200 && (status = message(R"({"action":"vpnstatus"})")) != "success|connected"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(status, "success|connected");
    EXPECT_EQ(ping(3), 3);

    EXPECT_EQ(message(R"({"action":"PAUSE","time":30})"), "success|paused");
    // The state manager logs to the default log, and its lines say so.
    EXPECT_TRUE(waitFor("[default log] Info: VPN paused successfully")) << output;
    EXPECT_EQ(message(R"({"action":"VPNSTATUS"})"), "success|paused");
    EXPECT_EQ(ping(1, std::chrono::milliseconds(200)), 0);
    EXPECT_EQ(message(R"({"action":"RESUME"})"), "success|resumed");
    EXPECT_EQ(message(R"({"action":"RESUME"})"), "error|VPN is not paused, cannot resume");
    EXPECT_EQ(ping(2), 2);
    EXPECT_EQ(message("not json").rfind("error|JSON Error: ", 0), 0u);
    // A manual resume posts nothing; an automatic one posts "RESUMED".
    EXPECT_EQ(output.find("Darwin notification posted"), std::string::npos);
    EXPECT_EQ(message(R"({"action":"PAUSE","time":0.05})"), "success|paused");
    EXPECT_TRUE(waitFor("Darwin notification posted: RESUMED"));
    EXPECT_EQ(message(R"({"action":"VPNSTATUS"})"), "success|connected");
    EXPECT_EQ(ping(1), 1);

    EXPECT_EQ(stop(), 0) << output;
    // A signal stands for the user disconnecting the tunnel; its settings go with it.
    const std::size_t stopping = output.find("The system stops the tunnel: the user disconnected it");
    ASSERT_NE(stopping, std::string::npos) << output;
    EXPECT_NE(output.find("Network settings removed", stopping), std::string::npos) << output;
    EXPECT_NE(output.find("The provider completed the stop"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir + "/p.sock"));
    EXPECT_FALSE(fs::exists(dir + "/m.sock"));
}

TEST_F(ExtensionProgram, WithItsOwnProviderClassEchoesMessagesAndIsEndedByTheSystem)
{
    run("provider-class KelvrinPacketTunnel.PacketTunnelProvider\n");
    EXPECT_EQ(message(R"({"action":"VPNSTATUS"})"), R"({"action":"VPNSTATUS"})");
    EXPECT_EQ(ping(2), 2);
    // What a user and another program put at the socket paths while it runs is theirs.
    fs::remove(dir + "/p.sock");
    std::ofstream(dir + "/p.sock") << "user's bytes\n";
    fs::remove(dir + "/m.sock");
    const int program = program_socket_at(dir + "/m.sock", SOCK_SEQPACKET, 8);
    ASSERT_GE(program, 0);
    EXPECT_EQ(stop(), 0);
    EXPECT_NE(output.find("The provider's tunnel outlives its stop; the system ends the extension's process"),
              std::string::npos);
    std::ifstream file(dir + "/p.sock");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()), "user's bytes\n");
    EXPECT_TRUE(quor::test::still_answers(dir + "/m.sock", program));
    ::close(program);
}

TEST_F(ExtensionProgram, ABadConfigurationEndsTheProgramWithAnError)
{
    std::ofstream(dir + "/host.conf") << "profile demo.ovpn\n";
    launch(false);
    EXPECT_TRUE(waitFor("no credentials given"));
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST_F(ExtensionProgram, ASecondExtensionOnTheSameSocketsIsRefusedAndTheFirstRunsOn)
{
    run();
    const std::string secondOutput = refusedSecond("host.conf");
    EXPECT_NE(secondOutput.find("Cannot start the extension: another extension holds " + dir + "/m.sock"),
              std::string::npos)
        << secondOutput;

    // The first keeps both its sockets and answers on them.
    EXPECT_EQ(message(R"({"action":"VPNSTATUS"})"), "success|connected");
    EXPECT_EQ(ping(1), 1);
    EXPECT_EQ(stop(), 0) << output;
}

// The second shares only the first's packet socket, while the first has a packet client:
// that client stays attached and carries pings on.
TEST_F(ExtensionProgram, ASecondExtensionOnThePacketSocketLeavesTheFirstsClientAttached)
{
    run();
    const int client = connect_to(dir + "/p.sock");
    ASSERT_GE(client, 0);
    ASSERT_TRUE(waitFor("A client attached to the packet flow")) << output;
    EXPECT_EQ(pingOn(client, 1), 1);

    std::ofstream(dir + "/second.conf") << "profile demo.ovpn\ncredentials creds\napp-group group.test\n"
                                           "packet-socket p.sock\nmessage-socket second-m.sock\n";
    const std::string secondOutput = refusedSecond("second.conf");
    EXPECT_NE(secondOutput.find("Cannot start the extension: another extension holds " + dir + "/p.sock"),
              std::string::npos)
        << secondOutput;
    EXPECT_FALSE(fs::exists(dir + "/second-m.sock"));

    EXPECT_EQ(pingOn(client, 2), 2);
    ::close(client);
    EXPECT_EQ(stop(), 0) << output;
    // The test's client alone ever attached: the second connected nothing to the socket.
    const std::string attached = "A client attached to the packet flow";
    EXPECT_EQ(output.find(attached, output.find(attached) + 1), std::string::npos) << output;
}

// A start that fails ends the program with the cause in its last line, and the steps the
// client took while it waited before it; never with the password.
TEST_F(ExtensionProgram, AFailedStartSaysWhyAndWhatTheClientDidMeanwhile)
{
    const std::string wrongPassword = "not-the-demo-secret";
    // Bound and never read: a server that does not answer, on an address no other program
    // can take while the test runs.
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    LoopbackServerConfig config = LoopbackServerConfig::standard();
    const std::string silentProfile = client_profile(config, ntohs(address.sin_port), false)
                                      + "server-poll-timeout 1\n";

    const struct
    {
        const char* name;
        std::string profile;
        std::string password;
        std::vector<std::string> inOrder;
    } cases[] = {
        {"a wrong password",
         profile,
         wrongPassword,
         {"Resolving the server's address", "Waiting for the server to answer", "The server answered; connecting",
          "The tunnel did not start: VPN fatal error occured (com.quorvpntunnel.adapter.error 50): General "
          "authentication failure: user/password verification failed\n"}},
        {"a server that does not answer",
         silentProfile,
         "demo-secret",
         {"Resolving the server's address", "Waiting for the server to answer", "Reconnecting to the server",
          "Resolving the server's address", "Waiting for the server to answer",
          "The tunnel did not start: VPN fatal error occured (com.quorvpntunnel.adapter.error 43): Connection failed "
          "to establish within given time\n"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::ofstream(dir + "/demo.ovpn") << c.profile;
        writeCredentials(c.password);
        writeHostConfiguration("timeout 3\n");
        output.clear();
        launch(true);
        ASSERT_EQ(ended(), 1) << output;
        std::size_t at = 0;
        for (const auto& line : c.inOrder)
        {
            at = output.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << " in\n" << output;
        }
        EXPECT_EQ(output.find("The tunnel is up"), std::string::npos) << output;
        EXPECT_EQ(output.find(c.password), std::string::npos) << output;
        ::close(std::exchange(out, -1));
    }
    ::close(silent);
}

TEST_F(ExtensionProgram, WithoutAHostConfigurationItSaysWhereTheStepsAre)
{
    pid = spawn(true, false, &out);
    EXPECT_TRUE(waitFor("README.md (\"To run the extension by hand\") shows each step")) << output;
    EXPECT_NE(output.find("set QUOR_EXTENSION_HOST to a host configuration file: scripts/demo runs the whole demo"),
              std::string::npos)
        << output;
}

} // namespace

// quor_test_server: the loopback test server as a program, for the demo and for trying
// the client by hand. It listens on 127.0.0.1, writes a client profile that reaches it,
// prints the port on standard output, and runs until SIGINT or SIGTERM, or until its
// standard input closes (so that a parent that goes away takes it along).
//
//   quor_test_server --profile PATH [--proto udp|tcp] [--port N]
//                    [--wrap tls-crypt|tls-auth|tls-crypt-v2|none]
//                    [--user NAME --password PASS] [--push OPTION]... [--keep-stdin]
//   quor_test_server --help
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/init_process.hpp"
#include "core/foundation/number.hpp"
#include "tests/support/server/loopback_server.hpp"

namespace {

const char* const usage_text =
    "usage: quor_test_server --profile PATH [--proto udp|tcp] [--port N]\n"
    "                        [--wrap tls-crypt|tls-auth|tls-crypt-v2|none]\n"
    "                        [--user NAME --password PASS] [--push OPTION]... [--keep-stdin]\n";

int usage(const char* why)
{
    std::cerr << "quor_test_server: " << why << "\n" << usage_text << "(quor_test_server --help says more)\n";
    return 2;
}

int help()
{
    std::cout << usage_text
              << "\n"
                 "The loopback test VPN server: listens on 127.0.0.1 only, writes a client profile\n"
                 "that reaches it to PATH, prints its port on standard output, and runs until\n"
                 "SIGINT or SIGTERM, or until its standard input closes.\n"
                 "\n"
                 "  --profile PATH   where to write the client profile (required)\n"
                 "  --proto udp|tcp  the transport (default: udp)\n"
                 "  --port N         the port to listen on (default: a free one)\n"
                 "  --wrap MODE      the control channel's wrapping (default: tls-crypt)\n"
                 "  --user NAME --password PASS\n"
                 "                   the credentials a client must give; the two go together\n"
                 "                   (default: none asked for)\n"
                 "  --push OPTION    one more option to push, e.g. \"dhcp-option DNS 10.8.0.1\"\n"
                 "                   (the extension keeps settings for a resume only when they\n"
                 "                   carry DNS)\n"
                 "  --keep-stdin     go on when standard input closes (to run in the background)\n"
                 "  --help           this text\n"
                 "\n"
                 "Inside the tunnel the server is 10.8.0.1 and answers pings; the client gets\n"
                 "10.8.0.2.\n";
    return 0;
}

bool parse_wrap(const std::string& w, quor::ControlWrap::Mode& mode)
{
    if (w == "tls-crypt")
        mode = quor::ControlWrap::TLS_CRYPT;
    else if (w == "tls-auth")
        mode = quor::ControlWrap::TLS_AUTH;
    else if (w == "tls-crypt-v2")
        mode = quor::ControlWrap::TLS_CRYPT_V2;
    else if (w == "none")
        mode = quor::ControlWrap::PLAIN;
    else
        return false;
    return true;
}

// The options that take a value. Any other word is refused as unknown, also as the last
// word, where it would otherwise be taken for an option whose value is missing.
bool takes_value(const std::string& a)
{
    for (const char* option : {"--profile", "--proto", "--port", "--wrap", "--user", "--password", "--push"})
        if (a == option)
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    std::string profile_path, proto = "udp";
    std::optional<std::string> user, password;
    std::vector<std::string> extra_push;
    unsigned long port = 0;
    bool watch_stdin = true;
    quor::ControlWrap::Mode wrap = quor::ControlWrap::TLS_CRYPT;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h")
            return help();
        if (a == "--keep-stdin")
        {
            watch_stdin = false;
            continue;
        }
        if (!takes_value(a))
            return usage(("unknown argument " + a).c_str());
        if (i + 1 >= argc)
            return usage(("missing value for " + a).c_str());
        const char* value = argv[++i];
        if (a == "--profile")
            profile_path = value;
        else if (a == "--proto")
            proto = value;
        else if (a == "--port")
        {
            // Digits only: strtoul would read '' as 0, a free port, and skip a sign or spaces.
            if (!quor::parse_number(std::string_view(value), port) || port > 65535)
                return usage(("bad value for --port: '" + std::string(value) + "' (a number from 0 to 65535)").c_str());
        }
        else if (a == "--wrap")
        {
            if (!parse_wrap(value, wrap))
                return usage("bad wrapping mode");
        }
        else if (a == "--user")
            user = value;
        else if (a == "--password")
            password = value;
        else
            extra_push.emplace_back(value);
    }
    if (profile_path.empty())
        return usage("--profile is required");
    if (proto != "udp" && proto != "tcp")
        return usage("--proto must be udp or tcp");
    // With one of the two alone the server would check something else than was meant: a
    // name alone asks for an empty password, and a password alone (or an empty name) asks
    // for no credentials at all.
    if (user && !password)
        return usage("--user needs --password");
    if (password && !user)
        return usage("--password needs --user");
    if (user && user->empty())
        return usage("--user needs a name that is not empty");

    // Blocked before any thread exists, so that only the signal descriptor sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int sigfd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (sigfd < 0)
    {
        std::perror("quor_test_server: signalfd");
        return 1;
    }

    try
    {
        quor::InitProcess::Init init;
        quor::test::LoopbackServerConfig config = quor::test::LoopbackServerConfig::standard(wrap);
        config.username = user.value_or("");
        config.password = password.value_or("");
        config.push_options.insert(config.push_options.end(), extra_push.begin(), extra_push.end());
        quor::test::LoopbackServer server(config);
        const bool tcp = proto == "tcp";
        const auto p = static_cast<unsigned short>(port);
        server.start(tcp ? 0 : p, tcp ? p : 0);
        const unsigned short bound = tcp ? server.tcp_port() : server.udp_port();

        std::ofstream out(profile_path, std::ios::trunc);
        out << quor::test::client_profile(config, bound, tcp);
        out.close();
        if (!out)
        {
            std::cerr << "quor_test_server: cannot write " << profile_path << "\n";
            return 1;
        }
        std::cout << bound << std::endl;
        std::cerr << "quor_test_server: listening on 127.0.0.1:" << bound << " (" << proto << "), profile "
                  << profile_path << "\n";

        for (;;)
        {
            pollfd fds[2] = {{sigfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            const int n = ::poll(fds, watch_stdin ? 2 : 1, -1);
            if (n < 0)
                continue; // EINTR
            if (fds[0].revents)
                break;
            if (watch_stdin && fds[1].revents)
            {
                char buf[256];
                const ssize_t r = ::read(STDIN_FILENO, buf, sizeof(buf));
                if (r <= 0)
                    break; // closed: the parent is gone or done
            }
        }
        const auto& c = server.counters();
        std::cerr << "quor_test_server: stopping after " << c.handshakes << " handshake(s), " << c.echo_replies
                  << " echo reply(ies)\n";
        server.stop();
    }
    catch (const std::exception& e)
    {
        std::cerr << "quor_test_server: " << e.what() << "\n";
        return 1;
    }
    ::close(sigfd);
    return 0;
}

// The launcher program in a bundle laid out as on the platform
// (Main.app/Contents/Library/LoginItems/Launcher.app), with the machine's real processes
// and a real launch: it quits at once when the containing app already runs, and otherwise
// starts the app's program and keeps running until it is told to quit.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class LauncherProgram : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/quor-launcher-XXXXXX";
        dir = ::mkdtemp(tmpl);
        app = dir + "/Main.app";
        const std::string launcher = app + "/Contents/Library/LoginItems/Launcher.app";
        fs::create_directories(launcher + "/Contents/MacOS");
        fs::create_directories(app + "/Contents/MacOS");
        // An identifier of this run's own, so that tests running side by side (and their
        // containing apps) do not see each other.
        const std::string id = "com.kelvrin.vpn.test" + std::to_string(::getpid());
        std::ofstream(launcher + "/Contents/Info.plist") << "<plist version=\"1.0\"><dict>"
                                                            "<key>Application Bundle identifier</key><string>"
                                                         << id
                                                         << "</string>"
                                                            "<key>Application Name</key><string>KelvrinVPN</string>"
                                                            "</dict></plist>";
        program = launcher + "/Contents/MacOS/KelvrinVPNLauncher";
        fs::copy_file(QUOR_LAUNCHER_PROGRAM, program);
        std::ofstream(app + "/Contents/Info.plist")
            << "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" << id << "</string></dict></plist>";
    }
    void TearDown() override
    {
        for (pid_t p : {launcher_pid, app_pid})
            if (p > 0)
            {
                ::kill(p, SIGKILL);
                ::waitpid(p, nullptr, 0);
            }
        fs::remove_all(dir);
    }

    pid_t start(const std::string& path, const char* arg = nullptr)
    {
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            ::execl(path.c_str(), path.c_str(), arg, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }

    // The exit status once the process has ended, or -1 while it still runs after the wait.
    static int ended(pid_t pid, std::chrono::milliseconds wait)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        do
        {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < deadline);
        return -1;
    }

    std::string dir, app, program;
    pid_t launcher_pid = -1, app_pid = -1;
};

TEST_F(LauncherProgram, QuitsAtOnceWhenTheContainingAppRuns)
{
    const std::string app_program = app + "/Contents/MacOS/KelvrinVPN";
    fs::copy_file("/bin/sleep", app_program);
    app_pid = start(app_program, "30");
    // The app's process shows its bundle only once it runs its own program.
    for (int i = 0; i < 400 && fs::read_symlink("/proc/" + std::to_string(app_pid) + "/exe") != app_program; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    launcher_pid = start(program);
    EXPECT_EQ(ended(launcher_pid, std::chrono::seconds(10)), 0);
    launcher_pid = -1;
}

TEST_F(LauncherProgram, StartsTheContainingAppAndKeepsRunning)
{
    const std::string marker = dir + "/started";
    const std::string app_program = app + "/Contents/MacOS/KelvrinVPN";
    std::ofstream(app_program) << "#!/bin/sh\ntouch '" << marker << "'\n";
    ::chmod(app_program.c_str(), 0755);
    launcher_pid = start(program);
    bool started = false;
    for (int i = 0; i < 2000 && !started; ++i)
    {
        started = fs::exists(marker);
        if (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(started);
    // It waits for the app's quit notification.
    EXPECT_EQ(ended(launcher_pid, std::chrono::milliseconds(100)), -1);
}

} // namespace

#include "wine.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

bool wine_used = false;

std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path)
        return {};
    std::string p = path;
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos)
            end = p.size();
        std::string candidate = p.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

process_options wine_environment(process_options options, const std::vector<std::string>& wine_path_dirs) {
    options.env_set.push_back({"WINEPREFIX", wine_prefix()});
    options.env_set.push_back({"WINEDEBUG", "-all"});
    options.env_set.push_back({"WINEDLLOVERRIDES", "mscoree,mshtml="});
    options.env_unset.push_back("DISPLAY");
    options.env_unset.push_back("WAYLAND_DISPLAY");
    if (!wine_path_dirs.empty()) {
        std::string joined;
        for (const auto& d : wine_path_dirs)
            joined += (joined.empty() ? "" : ";") + wine_path(d);
        options.env_set.push_back({"WINEPATH", joined});
    }
    return options;
}

// Waits for the prefix's wineserver to finish once the test program is done with Wine.
class wine_server_wait : public ::testing::Environment {
  public:
    void TearDown() override {
        if (!wine_used)
            return;
        process_options o = wine_environment({}, {});
        o.timeout_ms = 60000;
        run_process({"wineserver", "-w"}, o);
    }
};

[[maybe_unused]] ::testing::Environment* const wine_env =
    ::testing::AddGlobalTestEnvironment(new wine_server_wait);

} // namespace

std::string wine_unavailable_reason() {
    if (find_on_path("wine").empty())
        return "wine is not installed";
    if (std::string(NYX5_WINDOWS_BIN).empty())
        return "no windows build configured for this build tree";
    if (!fs::exists(NYX5_WINDOWS_BIN))
        return std::string("the windows build is missing: ") + NYX5_WINDOWS_BIN;
    return {};
}

std::string wine_prefix() {
    static std::once_flag once;
    static std::string prefix = std::string(NYX5_BINARY_DIR) + "/wineprefix";
    std::call_once(once, [] {
        fs::create_directories(NYX5_BINARY_DIR);
        std::string lock_path = std::string(NYX5_BINARY_DIR) + "/wineprefix.lock";
        int fd = open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        flock(fd, LOCK_EX);
        if (!fs::exists(prefix + "/system.reg")) {
            process_options o;
            o.env_set = {
                {"WINEPREFIX", prefix}, {"WINEDEBUG", "-all"}, {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
            o.env_unset = {"DISPLAY", "WAYLAND_DISPLAY"};
            o.timeout_ms = 180000;
            run_process({"wineboot", "-i"}, o);
            run_process({"wineserver", "-w"}, o);
        }
        flock(fd, LOCK_UN);
        close(fd);
    });
    return prefix;
}

process_result run_wine(const std::string& exe, const std::vector<std::string>& args, process_options options,
                        const std::vector<std::string>& extra_wine_path) {
    wine_used = true;
    std::vector<std::string> argv = {"wine", exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, wine_environment(options, extra_wine_path));
}

namespace {
// Wine's default-configuration query accepts only COM1 to COM9, so at most nine serial tests can run
// under Wine at once. Each number is held by an flock on a file of its own: the kernel releases it when
// the holder exits, so a crashed test never keeps a port.
std::map<int, int> held_com_locks;

// Wine links a COMn of its own to each serial device it finds on the machine (COM1 to /dev/ttyS0, say)
// and puts that link back whenever it starts (also before the link shows in a fresh prefix), so such a
// number cannot be pointed at a simulator.
bool com_taken_by_wine(int n) {
    std::error_code ec;
    if (fs::exists("/dev/ttyS" + std::to_string(n - 1), ec))
        return true;
    fs::path link = fs::path(wine_prefix()) / "dosdevices" / ("com" + std::to_string(n));
    if (!fs::is_symlink(link, ec))
        return false;
    std::string target = fs::read_symlink(link, ec).string();
    return target.rfind("/dev/pts/", 0) != 0;
}
} // namespace

int wine_allocate_com(const std::string& target) {
    std::string dos = wine_prefix() + "/dosdevices";
    fs::create_directories(dos);
    int fd = -1;
    int chosen = -1;
    for (int n = 1; n <= 9 && chosen < 0; ++n) {
        if (com_taken_by_wine(n))
            continue;
        std::string lock = std::string(NYX5_BINARY_DIR) + "/wine-com" + std::to_string(n) + ".lock";
        fd = open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0)
            chosen = n;
        else if (fd >= 0)
            close(fd);
    }
    if (chosen < 0) {
        // All free numbers are busy: queue on one of them.
        std::vector<int> usable;
        for (int n = 1; n <= 9; ++n)
            if (!com_taken_by_wine(n))
                usable.push_back(n);
        if (usable.empty())
            return -1;
        chosen = usable[static_cast<size_t>(getpid()) % usable.size()];
        std::string lock = std::string(NYX5_BINARY_DIR) + "/wine-com" + std::to_string(chosen) + ".lock";
        fd = open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        flock(fd, LOCK_EX);
    }
    held_com_locks[chosen] = fd;
    std::string link = dos + "/com" + std::to_string(chosen);
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_symlink(target, link, ec);
    return ec ? -1 : chosen;
}

void wine_release_com(int number) {
    std::string dos = wine_prefix() + "/dosdevices";
    std::error_code ec;
    fs::remove(dos + "/com" + std::to_string(number), ec);
    auto it = held_com_locks.find(number);
    if (it != held_com_locks.end()) {
        flock(it->second, LOCK_UN);
        close(it->second);
        held_com_locks.erase(it);
    }
}

std::string wine_path(const std::string& linux_path) {
    std::string absolute = fs::absolute(linux_path).string();
    std::string w = "Z:";
    for (char c : absolute)
        w += (c == '/') ? '\\' : c;
    return w;
}

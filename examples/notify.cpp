// Shows one actionable notification through notification-actions-linux and
// prints what became of it: a parent written with posix_spawn and poll, to
// copy from.
//
// usage: notify [--close-after S | --end-after S] [--shown-within S] TITLE BODY LABEL...
//
// --close-after S   withdraw the notification with the "close" command after S seconds
// --end-after S     withdraw it by closing the bridge's standard input after S seconds
// --shown-within S  give up when the server has not answered within S seconds (10)
//
// The bridge is $NOTIFICATION_BRIDGE, else notification-actions-linux on PATH.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::optional<double> close_after, end_after;
    double shown_within = 10;
    std::string title, body;
    std::vector<std::string> labels;
};

// A JSON string literal; bytes from 0x80 up pass as they are (UTF-8).
std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + '"';
}

// Servers with the "body-markup" capability read the body as markup.
std::string plain_text(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// The value of `name` in one of the bridge's event lines, which are compact
// JSON objects holding only names, plain strings and numbers.
std::string field(const std::string& line, const std::string& name)
{
    const std::string key = '"' + name + "\":";
    const auto start = line.find(key);
    if (start == std::string::npos) return "";
    std::string value = line.substr(start + key.size(), line.find_first_of(",}", start) - start - key.size());
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    return value;
}

// Who sends the notification: servers show the name and the icon, the file
// notify-example.png beside this program where it is (the build puts it
// there), else a theme icon. An installed application names its own.
constexpr std::string_view app_name = "C++ example";

std::string app_icon()
{
    std::error_code error;
    const auto beside = std::filesystem::read_symlink("/proc/self/exe", error).replace_filename("notify-example.png");
    return !error && std::filesystem::exists(beside, error) ? beside.string() : "dialog-information";
}

// Actionable notifications cannot be shown: tell the user some other way.
void fallback(const std::string& why, const Options& o)
{
    std::printf("%s: %s: %s\n", why.c_str(), o.title.c_str(), o.body.c_str());
}

struct Bridge {
    pid_t pid = -1;
    int input = -1, output = -1, errors = -1;
};

// The bridge, or the errno that kept it from starting (missing, not
// executable).
std::expected<Bridge, int> start_bridge(const char* path)
{
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return std::unexpected(errno);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, in[0], 0);
    posix_spawn_file_actions_adddup2(&files, out[1], 1);
    posix_spawn_file_actions_adddup2(&files, err[1], 2);
    // A process group of its own: a Ctrl-C in our terminal must not kill the
    // bridge, which would leave its notification on screen for good. If we
    // die, the bridge sees its input end and withdraws the notification.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

    Bridge bridge;
    char* argv[] = {const_cast<char*>(path), nullptr};
    const int spawned = posix_spawnp(&bridge.pid, path, &files, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    bridge.input = in[1];
    bridge.output = out[0];
    bridge.errors = err[0];
    if (spawned != 0) {
        ::close(bridge.input);
        ::close(bridge.output);
        ::close(bridge.errors);
        return std::unexpected(spawned);
    }
    return bridge;
}

void write_all(int fd, const std::string& text)
{
    // A bridge that has exited already gives EPIPE, which its status reports.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Returns 0 once the outcome is known, 1 when the bridge failed or could not
// be started.
int notify(const Options& o)
{
    const char* variable = std::getenv("NOTIFICATION_BRIDGE");
    const char* path = variable && *variable ? variable : "notification-actions-linux";
    const auto bridge = start_bridge(path);
    if (!bridge) {
        std::fprintf(stderr, "cannot start the bridge %s: %s\n", path, std::strerror(bridge.error()));
        fallback("failed", o);
        return 1;
    }
    std::string request = "{\"title\":" + json_string(o.title) + ",\"body\":" + json_string(plain_text(o.body)) +
                          ",\"actions\":[";
    for (std::size_t i = 0; i < o.labels.size(); ++i) {
        if (i) request += ',';
        request += json_string(o.labels[i]);
    }
    request += "],\"app_name\":" + json_string(app_name) + ",\"app_icon\":" + json_string(app_icon());
    write_all(bridge->input, request + "}\n");

    const auto after = [](double seconds) {
        return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    // The bridge waits for the server without a time limit; this is ours.
    std::optional<Clock::time_point> deadline = after(o.shown_within);
    bool shown = false;
    int input = bridge->input;
    std::string lines, errors;
    pollfd fds[] = {{bridge->output, POLLIN, 0}, {bridge->errors, POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        if (::poll(fds, 2, timeout) == 0) {
            deadline.reset();
            if (!shown) {
                ::kill(bridge->pid, SIGKILL);
                fallback("no answer within " + std::to_string(static_cast<int>(o.shown_within)) + " s", o);
                break;
            }
            if (o.close_after) {
                std::printf("withdrawing with close\n");
                write_all(input, "close\n");
            } else {
                std::printf("withdrawing by ending input\n");
                ::close(input);
                input = -1;
            }
            continue;
        }
        for (std::size_t k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fds[k].fd);
                fds[k].fd = -1;
                continue;
            }
            (k == 0 ? lines : errors).append(buffer, static_cast<std::size_t>(n));
        }
        for (std::size_t end; (end = lines.find('\n')) != std::string::npos; lines.erase(0, end + 1)) {
            const std::string line = lines.substr(0, end);
            const std::string event = field(line, "event");
            if (event == "shown") {
                std::printf("shown %s\n", field(line, "notification_id").c_str());
                shown = true;
                deadline.reset();
                if (o.close_after) deadline = after(*o.close_after);
                if (o.end_after) deadline = after(*o.end_after);
            } else if (event == "click") {
                std::printf("clicked\n");
            } else if (event == "action") {
                const auto index = std::stoul(field(line, "index"));
                std::printf("chose %lu %s\n", index, o.labels.at(index).c_str());
            } else if (event == "closed") {
                std::printf("closed\n");
            } else if (event == "unavailable") {
                fallback("unavailable " + field(line, "reason"), o);
            }
        }
    }
    for (const int fd : {input, fds[0].fd, fds[1].fd})
        if (fd >= 0) ::close(fd);
    int status = 0;
    ::waitpid(bridge->pid, &status, 0);
    if (!shown && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return 0;  // our time limit
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    while (!errors.empty() && errors.back() == '\n') errors.pop_back();
    std::fprintf(stderr, "bridge failed with status %d: %s\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                 errors.c_str());
    if (!shown) fallback("failed", o);
    return 1;
}

std::optional<Options> parse_options(int argc, char** argv)
{
    Options o;
    int i = 1;
    for (; i + 1 < argc && std::string_view(argv[i]).starts_with("--"); i += 2) {
        const std::string_view name = argv[i];
        const double value = std::atof(argv[i + 1]);
        if (name == "--close-after") o.close_after = value;
        else if (name == "--end-after") o.end_after = value;
        else if (name == "--shown-within") o.shown_within = value;
        else return std::nullopt;
    }
    if (argc - i < 3 || (o.close_after && o.end_after)) return std::nullopt;
    o.title = argv[i];
    o.body = argv[i + 1];
    o.labels.assign(argv + i + 2, argv + argc);
    return o;
}

}  // namespace

int main(int argc, char** argv)
{
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--close-after S | --end-after S] [--shown-within S] TITLE BODY LABEL...\n",
                     argv[0]);
        return 2;
    }
    // Output goes to a pipe in the tests: one line at a time, as on a terminal.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Writing to a bridge that has exited must not end us: its status says why.
    ::signal(SIGPIPE, SIG_IGN);
    return notify(*options);
}

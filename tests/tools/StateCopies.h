// Every version of a file renamed into a folder (a mirror's --state), kept
// as it appears: inotify on the folder, a copy read at each rename or close
// of the file, a copy equal to the one before dropped.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ToolRun.h"

namespace tool_test {

class Copies {
public:
    Copies(std::string const& folder, std::string name)
        : folder_(folder), name_(std::move(name)), fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
        thread_ = std::thread([this] { run(); });
    }
    ~Copies() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex_);
        return copies_;
    }

private:
    void run() {
        alignas(inotify_event) char buf[4096];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            ssize_t const n = ::read(fd_, buf, sizeof buf);
            bool ours = false;
            for (char* at = buf; n > 0 && at < buf + n;) {
                auto const* e = reinterpret_cast<inotify_event const*>(at);
                if (e->len && name_ == e->name)
                    ours = true;
                at += sizeof(inotify_event) + e->len;
            }
            if (!ours)
                continue;
            std::string text = slurp(folder_ + "/" + name_);
            std::lock_guard lock(mutex_);
            if (copies_.empty() || copies_.back() != text)
                copies_.push_back(std::move(text));
        }
    }

    std::string folder_;
    std::string name_;
    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> copies_;
    std::thread thread_;
};

}  // namespace tool_test

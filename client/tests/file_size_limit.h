#pragma once
// While one lives, writes that would take a file past a size fail as on a full disk: the process's
// file-size limit is lowered, with SIGXFSZ ignored so that the write fails instead of the process.

#include <sys/resource.h>

#include <csignal>

namespace kelvara {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &previous_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*oldHandler_)(int) = nullptr;
};

}  // namespace kelvara

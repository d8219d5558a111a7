#pragma once
// Memory streams as a host hands them to a plug-in's state save and load, with the ways real hosts
// and files differ: short transfers, errors part-way, any size.

#include <cstdint>
#include <string>

#include "core/clap_abi/clap.h"

namespace padloom::test {

// Collects what the plug-in writes. Each write takes at most max_chunk bytes (0: all it is offered).
class MemoryOStream {
 public:
  explicit MemoryOStream(uint64_t max_chunk = 0);
  MemoryOStream(const MemoryOStream&) = delete;
  MemoryOStream& operator=(const MemoryOStream&) = delete;

  // Once `bytes` have been taken, every further write returns `result` (0 or negative).
  void FailAfter(uint64_t bytes, int64_t result);

  const clap_ostream* clap() const { return &stream_; }
  const std::string& data() const { return data_; }
  uint64_t writes() const { return writes_; }

 private:
  static int64_t Write(const clap_ostream* stream, const void* buffer, uint64_t size);

  clap_ostream stream_;
  std::string data_;
  uint64_t max_chunk_;
  uint64_t fail_after_ = UINT64_MAX;
  int64_t fail_result_ = -1;
  uint64_t writes_ = 0;
};

// Serves `data` to the plug-in. Each read gives at most max_chunk bytes (0: all that was asked for).
class MemoryIStream {
 public:
  explicit MemoryIStream(std::string data, uint64_t max_chunk = 0);
  MemoryIStream(const MemoryIStream&) = delete;
  MemoryIStream& operator=(const MemoryIStream&) = delete;

  // Once `bytes` have been served, every further read returns -1.
  void FailAfter(uint64_t bytes);

  const clap_istream* clap() const { return &stream_; }
  uint64_t served() const { return position_; }
  uint64_t reads() const { return reads_; }
  uint64_t largest_request() const { return largest_request_; }

 private:
  static int64_t Read(const clap_istream* stream, void* buffer, uint64_t size);

  clap_istream stream_;
  std::string data_;
  uint64_t max_chunk_;
  uint64_t fail_after_ = UINT64_MAX;
  uint64_t position_ = 0;
  uint64_t reads_ = 0;
  uint64_t largest_request_ = 0;
};

}  // namespace padloom::test

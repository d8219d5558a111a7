/*
 * In-memory CLAP output and input streams for state tests. Each stream registers its own object as
 * the stream's ctx, so the static Write and Read callbacks can find it, count the call and move at
 * most one chunk. FailAfter sets a byte offset: transfers stop short at that offset and fail after
 * it. The counters let a test check how many calls the plug-in made and how large its requests
 * were.
 */
#include "tests/support/clap_streams.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace padloom::test {

MemoryOStream::MemoryOStream(uint64_t max_chunk) : stream_{this, Write}, max_chunk_(max_chunk) {}

void MemoryOStream::FailAfter(uint64_t bytes, int64_t result) {
  fail_after_ = bytes;
  fail_result_ = result;
}

int64_t MemoryOStream::Write(const clap_ostream* stream, const void* buffer, uint64_t size) {
  auto& self = *static_cast<MemoryOStream*>(stream->ctx);
  ++self.writes_;
  if (self.data_.size() >= self.fail_after_) return self.fail_result_;
  uint64_t take = self.max_chunk_ == 0 ? size : std::min(size, self.max_chunk_);
  // Clipping to the remaining budget shortens the write that reaches the limit. With FailAfter(10)
  // and 8 bytes held, a 5-byte write takes 2, and the next write returns fail_result_.
  take = std::min<uint64_t>(take, self.fail_after_ - self.data_.size());
  self.data_.append(static_cast<const char*>(buffer), take);
  return static_cast<int64_t>(take);
}

MemoryIStream::MemoryIStream(std::string data, uint64_t max_chunk)
    : stream_{this, Read}, data_(std::move(data)), max_chunk_(max_chunk) {}

void MemoryIStream::FailAfter(uint64_t bytes) { fail_after_ = bytes; }

int64_t MemoryIStream::Read(const clap_istream* stream, void* buffer, uint64_t size) {
  auto& self = *static_cast<MemoryIStream*>(stream->ctx);
  ++self.reads_;
  self.largest_request_ = std::max(self.largest_request_, size);
  if (self.position_ >= self.fail_after_) return -1;
  // At the end of the data give is 0, so a read there returns 0 rather than -1, unless the fail
  // limit was already reached.
  uint64_t give = std::min<uint64_t>(size, self.data_.size() - self.position_);
  if (self.max_chunk_ != 0) give = std::min(give, self.max_chunk_);
  give = std::min(give, self.fail_after_ - self.position_);
  std::memcpy(buffer, self.data_.data() + self.position_, give);
  self.position_ += give;
  return static_cast<int64_t>(give);
}

}  // namespace padloom::test

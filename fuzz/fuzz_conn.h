// A Conn over a byte buffer for fuzz targets whose parser reads from a connection. Reads
// return the buffer in pieces whose sizes follow a small generator seeded by the caller, so
// that the parser's buffering meets every split of its input; then the end of the stream.
// Writes are discarded.
//
// Thread-safety: one thread at a time.
#ifndef COBBLE_FUZZ_FUZZ_CONN_H_
#define COBBLE_FUZZ_FUZZ_CONN_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/conn.h"

namespace cobble::fuzz {

class BytesConn : public Conn {
 public:
  BytesConn(std::string_view data, uint8_t seed) : data_(data), state_(seed | 1u) {}

  Result<size_t> Read(void* buf, size_t n) override {
    if (closed_) return ErrClosed;
    if (pos_ == data_.size()) return size_t{0};
    // xorshift32: cheap and deterministic for a given seed.
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    size_t piece = 1 + state_ % 97;
    size_t k = std::min({n, piece, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Error Write(const void*, size_t) override { return closed_ ? ErrClosed : Error(); }
  Error Close() override {
    if (closed_) return ErrClosed;
    closed_ = true;
    return Error();
  }
  Error SetReadDeadline(MonoTime) override { return Error(); }
  Error SetWriteDeadline(MonoTime) override { return Error(); }

  size_t consumed() const { return pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  uint32_t state_;
  bool closed_ = false;
};

}  // namespace cobble::fuzz

#endif  // COBBLE_FUZZ_FUZZ_CONN_H_

// block_feed.h - the block buffering of the streaming MAC and digest.
#pragma once

#include <cstddef>
#include <cstring>

namespace zelmo {

// Feeds n bytes to a computation over N-byte blocks: first completes the
// partial block held in buf (used bytes), then hands the whole blocks to
// blocks(p, count) straight from data, and keeps what is left in buf.
template <std::size_t N, typename Blocks>
void feed_blocks(unsigned char (&buf)[N], std::size_t &used, const unsigned char *data,
                 std::size_t n, Blocks blocks) {
  if (used) {
    std::size_t take = N - used < n ? N - used : n;
    std::memcpy(buf + used, data, take);
    used += take;
    data += take;
    n -= take;
    if (used < N) return;
    blocks(buf, std::size_t{1});
    used = 0;
  }
  std::size_t whole = n / N;
  if (whole) blocks(data, whole);
  data += whole * N;
  n -= whole * N;
  if (n) {
    std::memcpy(buf, data, n);
    used = n;
  }
}

}  // namespace zelmo

// How much the order of the records inside each chunk of a COPC file weighs on
// its size: every node's chunk is decoded, its records shuffled (as the
// insertion hands them over), put in one order after another and coded again
// with our layered coder. Per order it prints the bytes, bytes per point by
// octree level and by layer, and the time the ordering and the coding took on
// one thread. The node contents stay as the file has them; only the order
// inside a chunk changes. Rows:
// - stored: the file's own order; shuffled: no order at all; current: the
//   writer's chunk order (order_records);
// - input: the order the records had in INPUT, when given (matched by X, Y, Z
//   and GPS time; the file must have the input's scale and offset);
// - other candidates: scan line (point source, time, return number), Morton
//   order of X and Y, time and return order with each run of one time and
//   return chained by nearest neighbour in X and Y, and time order with a
//   nearest-neighbour chain in X and Y inside windows of 16, 64 and 256 records;
// - unsplit: every record of the file in one sequence (chunks of 50,000) in the
//   current order, what the same points cost without the octree's split; and
//   thinned 1/k: a random 1/k of that sequence, which is what each node holds
//   of its cube's points, to tell the cost of the split from that of the order.
// Figures only.
//
// Usage: chunk_order_bench FILE.copc.laz [INPUT.laz]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/file.hpp"
#include "copc/chunk_order.hpp"
#include "copc/laz_bridge.hpp"
#include "copc/reader.hpp"
#include "las/reader.hpp"

using namespace tvx;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kX = 0, kY = 4, kZ = 8, kReturnByte = 14, kSource = 20, kGpsTime = 22;

std::int32_t i32(const std::uint8_t* at) {
  std::int32_t v;
  std::memcpy(&v, at, 4);
  return v;
}
double f64(const std::uint8_t* at) {
  double v;
  std::memcpy(&v, at, 8);
  return v;
}
std::uint16_t u16(const std::uint8_t* at) {
  std::uint16_t v;
  std::memcpy(&v, at, 2);
  return v;
}

struct Node {
  copc::VoxelKey key;
  std::vector<std::uint8_t> records;
};

struct Key {
  std::int32_t x, y, z;
  std::uint64_t t;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    std::uint64_t h = k.t * 0x9E3779B97F4A7C15ull;
    h ^= (static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.x)) << 32 |
          static_cast<std::uint32_t>(k.y)) *
         0xC2B2AE3D27D4EB4Full;
    h ^= static_cast<std::uint32_t>(k.z) * 0x165667B19E3779F9ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

Key key_of(const std::uint8_t* r) {
  std::uint64_t t;
  std::memcpy(&t, r + kGpsTime, 8);
  return {i32(r + kX), i32(r + kY), i32(r + kZ), t};
}

using Order =
    std::function<void(const std::uint8_t*, std::size_t, std::size_t, std::vector<std::uint32_t>&)>;

std::uint64_t morton(std::uint32_t x, std::uint32_t y) {
  std::uint64_t m = 0;
  for (int b = 0; b < 32; ++b) {
    m |= (std::uint64_t{(x >> b) & 1u} << (2 * b)) | (std::uint64_t{(y >> b) & 1u} << (2 * b + 1));
  }
  return m;
}

// Time order, then within windows of `w` records a greedy nearest-neighbour
// chain in XY starting from the window's first record.
void nn_in_windows(const std::uint8_t* base, std::size_t n, std::size_t len,
                   std::vector<std::uint32_t>& order, std::size_t w) {
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return f64(base + a * len + kGpsTime) < f64(base + b * len + kGpsTime);
  });
  std::vector<std::uint32_t> out;
  out.reserve(n);
  for (std::size_t s = 0; s < n; s += w) {
    const std::size_t e = std::min(n, s + w);
    std::vector<std::uint32_t> left(order.begin() + static_cast<std::ptrdiff_t>(s),
                                    order.begin() + static_cast<std::ptrdiff_t>(e));
    std::uint32_t cur = left.front();
    left.erase(left.begin());
    out.push_back(cur);
    while (!left.empty()) {
      const std::uint8_t* rc = base + std::size_t{cur} * len;
      std::size_t best = 0;
      double bd = INFINITY;
      for (std::size_t i = 0; i < left.size(); ++i) {
        const std::uint8_t* r = base + std::size_t{left[i]} * len;
        const double dx = double(i32(r + kX)) - i32(rc + kX);
        const double dy = double(i32(r + kY)) - i32(rc + kY);
        const double d = dx * dx + dy * dy;
        if (d < bd) bd = d, best = i;
      }
      cur = left[best];
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(best));
      out.push_back(cur);
    }
  }
  order = std::move(out);
}

// Time and return order; a run of one time and return (up to 4096 records) is
// chained by nearest neighbour in X and Y from the record before the run.
void burst_chains(const std::uint8_t* base, std::size_t n, std::size_t len,
                  std::vector<std::uint32_t>& order) {
  auto at = [&](std::uint32_t i) { return base + std::size_t{i} * len; };
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (f64(at(a) + kGpsTime) != f64(at(b) + kGpsTime)) {
      return f64(at(a) + kGpsTime) < f64(at(b) + kGpsTime);
    }
    return (at(a)[kReturnByte] & 15) < (at(b)[kReturnByte] & 15);
  });
  auto same = [&](std::uint32_t a, std::uint32_t b) {
    return f64(at(a) + kGpsTime) == f64(at(b) + kGpsTime) &&
           (at(a)[kReturnByte] & 15) == (at(b)[kReturnByte] & 15);
  };
  for (std::size_t s = 0; s < n;) {
    std::size_t e = s + 1;
    while (e < n && same(order[s], order[e])) ++e;
    if (e - s > 1 && e - s <= 4096) {
      std::vector<std::uint32_t> left(order.begin() + static_cast<std::ptrdiff_t>(s),
                                      order.begin() + static_cast<std::ptrdiff_t>(e));
      const std::uint8_t* prev = at(s > 0 ? order[s - 1] : left[0]);
      std::int32_t px = i32(prev + kX), py = i32(prev + kY);
      for (std::size_t k = s; k < e; ++k) {
        std::size_t best = 0;
        double bd = INFINITY;
        for (std::size_t i = 0; i < left.size(); ++i) {
          const double dx = double(i32(at(left[i]) + kX)) - px;
          const double dy = double(i32(at(left[i]) + kY)) - py;
          if (dx * dx + dy * dy < bd) bd = dx * dx + dy * dy, best = i;
        }
        order[k] = left[best];
        left.erase(left.begin() + static_cast<std::ptrdiff_t>(best));
        px = i32(at(order[k]) + kX);
        py = i32(at(order[k]) + kY);
      }
    }
    s = e;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: chunk_order_bench FILE.copc.laz [INPUT.laz]\n");
    return 1;
  }
  auto reader = copc::CopcReader::open(argv[1]);
  if (!reader) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  const las::LasHeader& header = reader->header();
  copc::detail::LazSettings settings;
  for (const las::Vlr& v : header.vlrs) {
    if (v.user_id == "laszip encoded" && v.record_id == 22204) {
      settings = *copc::detail::parse_laszip(v.data);
    }
  }
  const std::size_t len = copc::detail::point_size(settings);
  auto decoder = *copc::detail::ChunkDecoder::create(settings);
  auto compressor = *copc::detail::ChunkCompressor::create(settings);
  auto file = *InputFile::open(argv[1]);

  std::vector<Node> nodes;
  std::size_t total = 0, file_chunk_bytes = 0;
  for (const auto& [key, e] : reader->hierarchy()) {
    if (e.point_count <= 0) continue;
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(e.byte_size));
    if (!file.read_exact(e.offset, chunk)) return 1;
    Node node{key, std::vector<std::uint8_t>(std::size_t(e.point_count) * len)};
    if (!decoder->start_chunk(chunk, static_cast<std::uint64_t>(e.point_count))) return 1;
    for (std::int32_t i = 0; i < e.point_count; ++i) {
      if (!decoder->decode(node.records.data() + std::size_t(i) * len)) return 1;
    }
    total += std::size_t(e.point_count);
    file_chunk_bytes += chunk.size();
    nodes.push_back(std::move(node));
  }
  std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
    return std::tie(a.key.level, a.key.x, a.key.y, a.key.z) <
           std::tie(b.key.level, b.key.x, b.key.y, b.key.z);
  });

  // Input position of every record, where an input is given.
  std::unordered_map<Key, std::uint32_t, KeyHash> input_index;
  if (argc > 2) {
    auto in = las::LasReader::open(argv[2]);
    if (!in) return 1;
    std::uint32_t i = 0;
    input_index.reserve(in->header().number_of_points);
    while (auto p = in->next()) {
      if (!*p) return 1;
      const las::Point& q = **p;
      Key k{static_cast<std::int32_t>(std::lround((q.x - header.offset.x) / header.scale.x)),
            static_cast<std::int32_t>(std::lround((q.y - header.offset.y) / header.scale.y)),
            static_cast<std::int32_t>(std::lround((q.z - header.offset.z) / header.scale.z)), 0};
      const double t = q.gps_time.value_or(0.0);
      std::memcpy(&k.t, &t, 8);
      input_index.emplace(k, i++);
    }
  }

  struct Named {
    std::string name;
    Order order;
  };
  std::vector<Named> orders;
  orders.push_back(Named{"stored", [](auto, std::size_t, std::size_t, auto&) {}});
  orders.push_back(Named{"shuffled", [](auto, std::size_t, std::size_t, auto&) {}});
  orders.push_back(Named{"current", [](const std::uint8_t*, std::size_t, std::size_t, auto&) {}});
  if (!input_index.empty()) {
    orders.push_back(
        Named{"input", [&](const std::uint8_t* b, std::size_t, std::size_t l, auto& o) {
                std::vector<std::uint32_t> at(o.size());
                for (std::size_t i = 0; i < o.size(); ++i) {
                  auto f = input_index.find(key_of(b + i * l));
                  at[i] = f == input_index.end() ? 0xFFFFFFFFu : f->second;
                }
                std::stable_sort(o.begin(), o.end(), [&](auto a, auto c) { return at[a] < at[c]; });
              }});
  }
  orders.push_back(
      Named{"source,time,ret", [](const std::uint8_t* b, std::size_t, std::size_t l, auto& o) {
              std::stable_sort(o.begin(), o.end(), [&](auto a, auto c) {
                const std::uint8_t* ra = b + a * l;
                const std::uint8_t* rc = b + c * l;
                if (u16(ra + kSource) != u16(rc + kSource))
                  return u16(ra + kSource) < u16(rc + kSource);
                if (f64(ra + kGpsTime) != f64(rc + kGpsTime))
                  return f64(ra + kGpsTime) < f64(rc + kGpsTime);
                return (ra[kReturnByte] & 15) < (rc[kReturnByte] & 15);
              });
            }});
  orders.push_back(Named{"morton", [](const std::uint8_t* b, std::size_t, std::size_t l, auto& o) {
                           std::stable_sort(o.begin(), o.end(), [&](auto a, auto c) {
                             const std::uint8_t* ra = b + a * l;
                             const std::uint8_t* rc = b + c * l;
                             return morton(static_cast<std::uint32_t>(i32(ra + kX)) ^ 0x80000000u,
                                           static_cast<std::uint32_t>(i32(ra + kY)) ^ 0x80000000u) <
                                    morton(static_cast<std::uint32_t>(i32(rc + kX)) ^ 0x80000000u,
                                           static_cast<std::uint32_t>(i32(rc + kY)) ^ 0x80000000u);
                           });
                         }});
  orders.push_back(Named{"time,burst-nn", burst_chains});
  for (std::size_t w : {16, 64, 256}) {
    orders.push_back(Named{"time+nn" + std::to_string(w),
                           [w](const std::uint8_t* b, std::size_t n, std::size_t l, auto& o) {
                             nn_in_windows(b, n, l, o, w);
                           }});
  }

  // Layers of a chunk of formats 6 to 8: nine of the point, RGB, NIR, one per extra byte.
  const std::uint8_t format = header.point_format.id;
  const std::size_t layers = 9 + (format >= 7 ? 1 : 0) + (format == 8 ? 1 : 0) +
                             std::size_t{header.point_format.extra_bytes};
  std::printf("%s: %zu points, %zu chunks, chunk bytes in file %zu\n", argv[1], total, nodes.size(),
              file_chunk_bytes);
  std::printf("%-16s %11s %7s %8s |", "order", "bytes", "B/pt", "order_ms");
  std::map<int, std::size_t> level_points;
  for (const Node& n : nodes) level_points[n.key.level] += n.records.size() / len;
  for (auto& [l, p] : level_points) std::printf(" L%d(%zu)", l, p);
  std::printf(" | layer B/pt: xy z class flags int angle user src time%s%s\n",
              format >= 7 ? " rgb" : "", format == 8 ? " nir" : "");
  {
    // Reference: every record in one chunk, in the current order (the input's
    // order for time-ordered inputs): what the same points cost unsplit.
    std::vector<std::uint8_t> all;
    all.reserve(total * len);
    for (const Node& node : nodes) all.insert(all.end(), node.records.begin(), node.records.end());
    copc::detail::order_records(all, len);
    std::size_t bytes = 0;
    for (std::size_t s = 0; s < total; s += 50000) {
      const std::size_t e = std::min(total, s + 50000);
      bytes += compressor->compress(std::span(all).subspan(s * len, (e - s) * len))->size();
    }
    std::printf("%-16s %11zu %7.3f  (all records, chunks of 50000, current order)\n", "unsplit",
                bytes, double(bytes) / double(total));
    // What thinning alone costs: a random 1/k of the records, same order and
    // chunking. Every node holds such a thinned selection of its cube's points.
    for (std::size_t k : {2, 4, 8, 16, 64}) {
      std::mt19937_64 rng(k);
      std::vector<std::uint8_t> kept;
      for (std::size_t i = 0; i < total; ++i) {
        if (rng() % k == 0)
          kept.insert(kept.end(), all.begin() + i * len, all.begin() + (i + 1) * len);
      }
      const std::size_t m = kept.size() / len;
      std::size_t b = 0;
      for (std::size_t s = 0; s < m; s += 50000) {
        const std::size_t e = std::min(m, s + 50000);
        b += compressor->compress(std::span(kept).subspan(s * len, (e - s) * len))->size();
      }
      std::printf("%-16s %11zu %7.3f  (a random 1/%zu of the records: %zu)\n",
                  ("thinned 1/" + std::to_string(k)).c_str(), b, double(b) / double(m), k, m);
    }
  }
  std::vector<std::uint8_t> scratch, given;
  for (auto& [name, order] : orders) {
    std::size_t bytes = 0;
    double order_s = 0, code_s = 0;
    std::map<int, std::size_t> level_bytes;
    std::vector<std::size_t> layer_bytes(layers, 0);
    for (const Node& node : nodes) {
      const std::size_t n = node.records.size() / len;
      // Every order but the stored one starts from the records shuffled, as the
      // insertion hands them over (and ties are not left in the file's order).
      given.resize(node.records.size());
      {
        std::vector<std::uint32_t> s(n);
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::uint32_t>(i);
        if (name != "stored")
          std::shuffle(s.begin(), s.end(), std::mt19937(static_cast<unsigned>(n)));
        for (std::size_t i = 0; i < n; ++i) {
          std::memcpy(given.data() + i * len, node.records.data() + std::size_t{s[i]} * len, len);
        }
      }
      scratch = given;
      const auto t0 = Clock::now();
      if (name == "current") {
        copc::detail::order_records(scratch, len);

      } else {
        std::vector<std::uint32_t> o(n);
        for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<std::uint32_t>(i);
        order(given.data(), n, len, o);
        for (std::size_t i = 0; i < n; ++i) {
          std::memcpy(scratch.data() + i * len, given.data() + std::size_t{o[i]} * len, len);
        }
      }
      const auto t1 = Clock::now();
      auto chunk = compressor->compress(scratch);
      const auto t2 = Clock::now();
      order_s += std::chrono::duration<double>(t1 - t0).count();
      code_s += std::chrono::duration<double>(t2 - t1).count();
      bytes += chunk->size();
      level_bytes[node.key.level] += chunk->size();
      for (std::size_t l = 0; l < layers; ++l) {
        std::uint32_t s;
        std::memcpy(&s, chunk->data() + len + 4 + 4 * l, 4);
        layer_bytes[l] += s;
      }
    }
    std::printf("%-16s %11zu %7.3f %8.1f |", name.c_str(), bytes, double(bytes) / double(total),
                order_s * 1e3);
    for (auto& [l, b] : level_bytes) std::printf(" %6.2f", double(b) / double(level_points[l]));
    std::printf(" |");
    for (std::size_t l = 0; l < layers; ++l) {
      std::printf(" %.3f", double(layer_bytes[l]) / double(total));
    }
    std::printf("  (code %.0f ms)\n", code_s * 1e3);
  }
  return 0;
}

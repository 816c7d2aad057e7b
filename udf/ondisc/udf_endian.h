// Fixed-width little-endian encoding over byte buffers.
//
// Every on-disc integer is little-endian and every structure byte-packed,
// so no struct is ever cast onto a buffer: fields are read and written
// byte by byte through these helpers (compilers turn them into single
// loads and stores).
//
// The span forms are total: a field that does not lie wholly inside the
// buffer reads as 0 and a store to it is dropped.  That makes a field
// offset taken from the medium harmless; callers that need to know
// whether a field is present check the buffer size themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline uint16_t get_le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t get_le64(const uint8_t* p) {
  return static_cast<uint64_t>(get_le32(p)) |
         (static_cast<uint64_t>(get_le32(p + 4)) << 32);
}
inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// True when [off, off + len) lies inside a buffer of `size` bytes.
inline bool udf_fits(size_t size, size_t off, size_t len) {
  return off <= size && len <= size - off;
}

inline uint8_t get_u8(std::span<const uint8_t> b, size_t off) {
  return udf_fits(b.size(), off, 1) ? b[off] : 0;
}
inline uint16_t get_le16(std::span<const uint8_t> b, size_t off) {
  return udf_fits(b.size(), off, 2) ? get_le16(b.data() + off) : 0;
}
inline uint32_t get_le32(std::span<const uint8_t> b, size_t off) {
  return udf_fits(b.size(), off, 4) ? get_le32(b.data() + off) : 0;
}
inline uint64_t get_le64(std::span<const uint8_t> b, size_t off) {
  return udf_fits(b.size(), off, 8) ? get_le64(b.data() + off) : 0;
}
inline void put_u8(std::span<uint8_t> b, size_t off, uint8_t v) {
  if (udf_fits(b.size(), off, 1)) b[off] = v;
}
inline void put_le16(std::span<uint8_t> b, size_t off, uint16_t v) {
  if (udf_fits(b.size(), off, 2)) put_le16(b.data() + off, v);
}
inline void put_le32(std::span<uint8_t> b, size_t off, uint32_t v) {
  if (udf_fits(b.size(), off, 4)) put_le32(b.data() + off, v);
}
inline void put_le64(std::span<uint8_t> b, size_t off, uint64_t v) {
  if (udf_fits(b.size(), off, 8)) put_le64(b.data() + off, v);
}

// The part of `b` from `off` on, at most `len` bytes long; empty when
// `off` lies past the end.  Used to clip areas whose length comes from
// the medium.
inline std::span<const uint8_t> udf_subspan(std::span<const uint8_t> b,
                                            size_t off, size_t len) {
  if (off >= b.size()) return {};
  size_t avail = b.size() - off;
  return b.subspan(off, len < avail ? len : avail);
}
inline std::span<uint8_t> udf_subspan(std::span<uint8_t> b, size_t off,
                                      size_t len) {
  if (off >= b.size()) return {};
  size_t avail = b.size() - off;
  return b.subspan(off, len < avail ? len : avail);
}

// Builds AVI files piece by piece, including shapes our writer never produces.
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarn_test::avi {

// Writes v little-endian, low byte first, the order every RIFF field uses.
inline void put_u16(std::string& b, uint16_t v) {
  b.push_back(char(v & 0xFF));
  b.push_back(char(v >> 8));
}
inline void put_u32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(char((v >> (8 * i)) & 0xFF));
}
// Builds the value from the highest byte down. off + 4 must not pass the end of b.
inline uint32_t u32_at(const std::string& b, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(b[off + i]);
  return v;
}
inline uint16_t u16_at(const std::string& b, size_t off) {
  return uint16_t(uint8_t(b[off]) | uint8_t(b[off + 1]) << 8);
}

// The size field holds the unpadded body length. An odd body gets one zero byte so the next chunk
// starts at an even offset: body "abc" gives 12 bytes with size 3.
inline std::string chunk(const std::string& fourcc, const std::string& body) {
  std::string out = fourcc;
  put_u32(out, uint32_t(body.size()));
  out += body;
  if (body.size() % 2) out.push_back('\0');
  return out;
}
// The list's size counts its four-byte type as well as the inner chunks.
inline std::string list(const std::string& type, const std::string& inner) {
  return chunk("LIST", type + inner);
}
// The size covers "AVI " plus inner, so it equals the file length minus 8.
inline std::string riff(const std::string& inner) {
  std::string out = "RIFF";
  put_u32(out, uint32_t(4 + inner.size()));
  return out + "AVI " + inner;
}

// Fourteen words make the 56-byte main header. 62500 microseconds per frame matches the default
// 16/1 rate of strh, and w * h * 3 is the suggested buffer size.
inline std::string avih(uint32_t frames, uint32_t w, uint32_t h, uint32_t streams = 1) {
  std::string b;
  for (uint32_t v : {62500u, 0u, 0u, 0x10u, frames, 0u, streams, w * h * 3, w, h, 0u, 0u, 0u, 0u}) {
    put_u32(b, v);
  }
  return chunk("avih", b);
}
// Scale and rate follow three zero words. Everything after them is zero up to 56 bytes, so start
// and length stay 0.
inline std::string strh(const std::string& type = "vids", const std::string& handler = "MJPG",
                        uint32_t scale = 1, uint32_t rate = 16) {
  std::string b = type + handler;
  put_u32(b, 0);
  put_u32(b, 0);
  put_u32(b, 0);
  put_u32(b, scale);
  put_u32(b, rate);
  while (b.size() < 56) b.push_back('\0');
  return chunk("strh", b);
}
// A 40-byte bitmap header: size, width, height, one plane, 24 bits, compression tag, then zeros.
inline std::string strf(uint32_t w, uint32_t h, const std::string& compression = "MJPG") {
  std::string b;
  put_u32(b, 40);
  put_u32(b, w);
  put_u32(b, h);
  put_u16(b, 1);
  put_u16(b, 24);
  b += compression;
  while (b.size() < 40) b.push_back('\0');
  return chunk("strf", b);
}
inline std::string hdrl(uint32_t frames, uint32_t w, uint32_t h) {
  return list("hdrl", avih(frames, w, h) + list("strl", strh() + strf(w, h)));
}

// An RGB test picture as a JPEG (quality 90, 4:2:0), the way the engines hand frames over.
inline std::string jpeg(const std::vector<uint8_t>& rgb, int w, int h, int quality = 90,
                        int samp = TJSAMP_420) {
  tjhandle t = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // Pitch 0 lets turbojpeg take each row as w * 3 bytes.
  tjCompress2(t, rgb.data(), w, 0, h, TJPF_RGB, &buf, &size, samp, quality, 0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(t);
  return out;
}

inline std::vector<uint8_t> gradient(int w, int h, int shift = 0) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
      // std::max keeps a side of 1 from dividing by zero. The ramps reach 255 at the far edge.
      p[0] = uint8_t((x * 255) / std::max(1, w - 1));
      p[1] = uint8_t((y * 255) / std::max(1, h - 1));
      // A moving diagonal edge, so the edge-directed path and the motion term have work.
      p[2] = ((x + y + shift) / 7) % 2 ? 230 : 20;
    }
  }
  return rgb;
}

}  // namespace tarn_test::avi

/*
 * Builds a ZIP archive as one string, without touching the disk. For each entry make_zip packs the
 * data, appends a local header, the name and the packed bytes to the output, and adds a matching
 * record to a second string, the central directory. That string goes after the last entry,
 * followed by the end record that says where it starts and how long it is. The fields must be
 * written in exactly this order, because readers find them by position.
 */
#include "zip_writer.hpp"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace test_zip {
namespace {

// ZIP integers are little-endian, so the low byte goes first on any host: 0x0403 becomes 03 04.
void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

std::string compress(const std::string& data, Method method) {
  switch (method) {
    case stored: return data;
    case deflate: {
      z_stream z{};
      // Negative window bits make zlib emit a raw deflate stream without its own header and
      // checksum, which is the form ZIP stores.
      if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
      std::string out(deflateBound(&z, data.size()), '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z.avail_in = static_cast<uInt>(data.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      if (::deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
      out.resize(z.total_out);
      deflateEnd(&z);
      return out;
    }
    case bzip2: {
      // bzip2 can make its input larger, so the buffer allows one percent plus 600 bytes; the call
      // then overwrites size with the real length.
      unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
      std::string out(size, '\0');
      if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                   static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
      out.resize(size);
      return out;
    }
    case zstd: {
      std::string out(ZSTD_compressBound(data.size()), '\0');
      size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
      if (ZSTD_isError(size)) throw std::runtime_error("zstd");
      out.resize(size);
      return out;
    }
  }
  throw std::runtime_error("unknown method");
}

}  // namespace

std::string make_zip(const std::vector<Entry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    const std::string packed = compress(e.data, e.method);
    // The checksum covers the unpacked bytes, so a reader can verify it only after decompression.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                     static_cast<uInt>(e.data.size())));
    const uint16_t flags = e.encrypted_flag ? 1 : 0;
    const uint16_t version = e.method == zstd ? 63 : e.method == bzip2 ? 46 : 20;
    // Taken before the local header is appended, so it is the position where that header starts.
    const uint32_t offset = static_cast<uint32_t>(out.size());

    put32(out, 0x04034b50);
    put16(out, version);
    put16(out, flags);
    put16(out, e.method);
    put16(out, 0);       // time
    put16(out, 0x21);    // date: 1980-01-01
    put32(out, crc);
    put32(out, static_cast<uint32_t>(packed.size()));
    put32(out, static_cast<uint32_t>(e.data.size()));
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += packed;

    put32(central, 0x02014b50);
    put16(central, (3u << 8) | version);  // made by Unix
    put16(central, version);
    put16(central, flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(packed.size()));
    put32(central, static_cast<uint32_t>(e.data.size()));
    put16(central, static_cast<uint32_t>(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // The Unix mode sits in the upper half of the external attributes: 0100644 is 0x81a4 and
    // becomes 0x81a40000.
    put32(central, e.unix_mode << 16);
    put32(central, offset);
    central += e.name;
  }
  const uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

}  // namespace test_zip

// The tests' own LAS and LAZ writers: every version, point format, record
// length and header field the reader meets, and the faults it must refuse.
//
// LAZ is written as LASzip writes it with a chunk of one point: each chunk
// is its point uncompressed and the arithmetic coder's closing bytes, and
// the table of chunk sizes after the points is compressed with LASzip's
// integer compressor and arithmetic coder, written out below. So the file
// is what any LASzip reader takes, and the decoder's real code runs on it
// (header, chunk table, coder), though no point is ever predicted.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace las_writer {

// Each point format's record length, and where its colour is (0: none).
constexpr std::array<std::size_t, 11> record_lengths = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
constexpr std::array<std::size_t, 11> colour_at = {0, 0, 20, 28, 0, 28, 0, 30, 30, 0, 30};

struct Las_file
{
  unsigned minor = 2; // LAS 1.minor
  unsigned format = 0;
  std::size_t extra_bytes = 0; // after each record's own fields
  std::array<double, 3> scale{0.001, 0.001, 0.001};
  std::array<double, 3> offset{0, 0, 0};
  std::vector<std::array<double, 3>> points;
  std::vector<std::array<std::uint16_t, 3>> colours; // one a point, where the format has them
  bool legacy_count = true; // 1.4: false leaves the 32-bit count 0
  // Faults, where set: written as they are instead of the true values.
  std::optional<std::uint64_t> count;
  std::optional<std::uint32_t> point_offset;
  std::optional<std::uint16_t> record_length;
  std::uint8_t format_flags = 0; // or'ed into the format byte
  bool laszip_record = false;    // LASzip's variable-length record, on a plain file
  unsigned major = 1;
};

template <typename T> void put(std::string& bytes, std::size_t at, T value)
{
  if (bytes.size() < at + sizeof value)
    bytes.resize(at + sizeof value, '\0');
  std::memcpy(&bytes[at], &value, sizeof value);
}

template <typename T> void append(std::string& bytes, T value) { put(bytes, bytes.size(), value); }

inline std::size_t header_size(unsigned minor) { return minor >= 4 ? 375 : minor == 3 ? 235 : 227; }

inline std::size_t record_length(const Las_file& las)
{
  return las.record_length ? *las.record_length : record_lengths[las.format] + las.extra_bytes;
}

// One record: the point's stored integers, the colour where it goes.
inline std::string record(const Las_file& las, std::size_t i)
{
  std::string bytes(record_length(las), '\0');
  for (std::size_t axis = 0; axis < 3; ++axis)
    put(bytes, 4 * axis,
        std::int32_t(std::llround((las.points[i][axis] - las.offset[axis]) / las.scale[axis])));
  if (colour_at[las.format] && i < las.colours.size())
    for (std::size_t c = 0; c < 3; ++c)
      put(bytes, colour_at[las.format] + 2 * c, las.colours[i][c]);
  bytes.resize(record_length(las));
  return bytes;
}

// The header and records before the points, given the records' bytes.
inline std::string header(const Las_file& las, const std::string& records, std::uint8_t format_byte,
                          std::uint32_t record_count)
{
  const std::size_t size = header_size(las.minor);
  std::string bytes(size, '\0');
  std::memcpy(&bytes[0], "LASF", 4);
  bytes[24] = char(las.major);
  bytes[25] = char(las.minor);
  std::memcpy(&bytes[26], "surfrecon tests", 15);
  put(bytes, 94, std::uint16_t(size));
  put(bytes, 96, las.point_offset ? *las.point_offset : std::uint32_t(size + records.size()));
  put(bytes, 100, record_count);
  bytes[104] = char(format_byte);
  put(bytes, 105, std::uint16_t(record_length(las)));
  const std::uint64_t count = las.count ? *las.count : las.points.size();
  put(bytes, 107, std::uint32_t(las.legacy_count ? count : 0));
  for (std::size_t axis = 0; axis < 3; ++axis)
  {
    put(bytes, 131 + 8 * axis, las.scale[axis]);
    put(bytes, 155 + 8 * axis, las.offset[axis]);
  }
  if (las.minor >= 4)
    put(bytes, 247, count);
  return bytes + records;
}

// A variable-length record: its 54-byte header, then `data`.
inline std::string variable_record(const char* user, std::uint16_t id, const std::string& data)
{
  std::string bytes(54, '\0');
  std::strncpy(&bytes[2], user, 16);
  put(bytes, 18, id);
  put(bytes, 20, std::uint16_t(data.size()));
  return bytes + data;
}

inline std::string laszip_record_data(const Las_file& las);

inline std::string las_bytes(const Las_file& las)
{
  std::string records = variable_record("surfrecon", 1, "a record the reader skips");
  std::uint32_t record_count = 1;
  if (las.laszip_record)
  {
    records += variable_record("laszip encoded", 22204, laszip_record_data(las));
    ++record_count;
  }
  std::string bytes = header(las, records, std::uint8_t(las.format | las.format_flags), record_count);
  for (std::size_t i = 0; i < las.points.size(); ++i)
    bytes += record(las, i);
  return bytes;
}

// --- LASzip's arithmetic coder, as its encoder writes -------------------------

constexpr std::uint32_t min_length = 0x01000000u;

struct Symbol_model
{
  std::uint32_t symbols, last_symbol, total_count = 0, update_cycle, symbols_until_update;
  std::vector<std::uint32_t> distribution, symbol_count;

  explicit Symbol_model(std::uint32_t n)
      : symbols(n), last_symbol(n - 1), update_cycle(n), distribution(n), symbol_count(n, 1)
  {
    update();
    symbols_until_update = update_cycle = (n + 6) >> 1;
  }

  void update()
  {
    if ((total_count += update_cycle) > (1u << 15))
    {
      total_count = 0;
      for (std::uint32_t& count : symbol_count)
        total_count += (count = (count + 1) >> 1);
    }
    const std::uint32_t scale = 0x80000000u / total_count;
    std::uint32_t sum = 0;
    for (std::uint32_t k = 0; k < symbols; ++k)
    {
      distribution[k] = (scale * sum) >> (31 - 15);
      sum += symbol_count[k];
    }
    update_cycle = std::min((5 * update_cycle) >> 2, (symbols + 6) << 3);
    symbols_until_update = update_cycle;
  }
};

struct Bit_model
{
  std::uint32_t bit_0_count = 1, bit_count = 2, bit_0_prob = 1u << 12, update_cycle = 4,
                bits_until_update = 4;

  void update()
  {
    if ((bit_count += update_cycle) > (1u << 13))
    {
      bit_count = (bit_count + 1) >> 1;
      bit_0_count = (bit_0_count + 1) >> 1;
      if (bit_0_count == bit_count)
        ++bit_count;
    }
    bit_0_prob = (bit_0_count * (0x80000000u / bit_count)) >> (31 - 13);
    update_cycle = std::min((5 * update_cycle) >> 2, 64u);
    bits_until_update = update_cycle;
  }
};

class Arithmetic_encoder
{
public:
  void encode_symbol(Symbol_model& m, std::uint32_t symbol)
  {
    const std::uint32_t init_base = base_;
    if (symbol == m.last_symbol)
    {
      const std::uint32_t x = m.distribution[symbol] * (length_ >> 15);
      base_ += x;
      length_ -= x;
    }
    else
    {
      const std::uint32_t x = m.distribution[symbol] * (length_ >>= 15);
      base_ += x;
      length_ = m.distribution[symbol + 1] * length_ - x;
    }
    if (init_base > base_)
      propagate_carry();
    if (length_ < min_length)
      renormalise();
    ++m.symbol_count[symbol];
    if (--m.symbols_until_update == 0)
      m.update();
  }

  void encode_bit(Bit_model& m, std::uint32_t bit)
  {
    const std::uint32_t x = m.bit_0_prob * (length_ >> 13);
    if (bit == 0)
    {
      length_ = x;
      ++m.bit_0_count;
    }
    else
    {
      const std::uint32_t init_base = base_;
      base_ += x;
      length_ -= x;
      if (init_base > base_)
        propagate_carry();
    }
    if (length_ < min_length)
      renormalise();
    if (--m.bits_until_update == 0)
      m.update();
  }

  // The closing bytes, and the zeros the decoder reads ahead.
  std::string done()
  {
    const std::uint32_t init_base = base_;
    bool another_byte = true;
    if (length_ > 2 * min_length)
    {
      base_ += min_length;
      length_ = min_length >> 1;
    }
    else
    {
      base_ += min_length >> 1;
      length_ = min_length >> 9;
      another_byte = false;
    }
    if (init_base > base_)
      propagate_carry();
    renormalise();
    out_.push_back(0);
    out_.push_back(0);
    if (another_byte)
      out_.push_back(0);
    return std::string(out_.begin(), out_.end());
  }

private:
  void propagate_carry()
  {
    std::size_t p = out_.size();
    while (p > 0 && out_[p - 1] == 0xff)
      out_[--p] = 0;
    if (p > 0)
      ++out_[p - 1];
  }

  void renormalise()
  {
    do
    {
      out_.push_back(std::uint8_t(base_ >> 24));
      base_ <<= 8;
    } while ((length_ <<= 8) < min_length);
  }

  std::uint32_t base_ = 0, length_ = 0xffffffffu;
  std::vector<std::uint8_t> out_;
};

// LASzip's integer compressor of 32 bits, 2 contexts, as the chunk table uses it.
class Integer_compressor
{
public:
  explicit Integer_compressor(Arithmetic_encoder& encoder) : encoder_(encoder)
  {
    for (std::uint32_t i = 1; i <= 32; ++i)
      corrector_.emplace_back(i <= 8 ? 1u << i : 1u << 8);
  }

  void compress(std::int32_t predicted, std::int32_t real, std::size_t context)
  {
    std::int32_t c = std::int32_t(std::uint32_t(real) - std::uint32_t(predicted));
    std::uint32_t c1 = c <= 0 ? std::uint32_t(-std::int64_t(c)) : std::uint32_t(c - 1);
    std::uint32_t k = 0;
    while (c1)
      c1 >>= 1, ++k;
    encoder_.encode_symbol(bits_[context], k);
    if (k == 0)
      encoder_.encode_bit(corrector_0_, std::uint32_t(c));
    else if (k < 32)
    {
      c = c < 0 ? c + std::int32_t((1u << k) - 1) : c - 1;
      // Only corrections of up to 8 bits are written here: chunks of a few
      // hundred bytes at most.
      encoder_.encode_symbol(corrector_[k - 1], std::uint32_t(c));
    }
  }

private:
  Arithmetic_encoder& encoder_;
  std::array<Symbol_model, 2> bits_{Symbol_model(33), Symbol_model(33)};
  Bit_model corrector_0_;
  std::vector<Symbol_model> corrector_;
};

// The item list LASzip records for point formats 0 to 3: the point, its GPS
// time, its colour, its extra bytes; the pointwise chunked compressor.
inline std::string laszip_record_data(const Las_file& las)
{
  std::string data;
  append(data, std::uint16_t(2)); // pointwise chunked
  append(data, std::uint16_t(0)); // arithmetic coder
  append(data, std::uint8_t(2));
  append(data, std::uint8_t(2));
  append(data, std::uint16_t(0));
  append(data, std::uint32_t(0));          // options
  append(data, std::uint32_t(1));          // a chunk a point
  append(data, std::int64_t(-1));          // no special extended records
  append(data, std::int64_t(-1));
  std::vector<std::array<std::uint16_t, 3>> items = {{6, 20, 2}};
  if (las.format == 1 || las.format == 3)
    items.push_back({7, 8, 2});
  if (las.format == 2 || las.format == 3)
    items.push_back({8, 6, 2});
  if (las.extra_bytes)
    items.push_back({0, std::uint16_t(las.extra_bytes), 2});
  append(data, std::uint16_t(items.size()));
  for (const auto& item : items)
    for (std::uint16_t value : item)
      append(data, value);
  return data;
}

// The file as LAZ: formats 0 to 3 only.
inline std::string laz_bytes(const Las_file& las)
{
  const std::string records = variable_record("laszip encoded", 22204, laszip_record_data(las));
  std::string bytes = header(las, records, std::uint8_t(las.format | 0x80), 1);
  const std::size_t table_pointer = bytes.size();
  append(bytes, std::int64_t(0));
  const std::string chunk_end = Arithmetic_encoder().done();
  for (std::size_t i = 0; i < las.points.size(); ++i)
    bytes += record(las, i) + chunk_end;
  put(bytes, table_pointer, std::int64_t(bytes.size()));
  append(bytes, std::uint32_t(0)); // the table's version
  append(bytes, std::uint32_t(las.points.size()));
  Arithmetic_encoder encoder;
  Integer_compressor sizes(encoder);
  const std::int32_t chunk = std::int32_t(record_length(las) + chunk_end.size());
  for (std::size_t i = 0; i < las.points.size(); ++i)
    sizes.compress(i ? chunk : 0, chunk, 1);
  return bytes + encoder.done();
}

} // namespace las_writer

/*
 * Turns outside text and doubles into strings for one-line messages. Text is walked byte by byte:
 * plain ASCII is copied, a well-formed UTF-8 sequence is kept whole, and the rest goes out as hex
 * escapes. The number functions share no state, and two_digits rounds first, then leaves the
 * writing to shortest.
 */
#include "core/messages.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace {

std::string escaped(unsigned char byte)
{
  char text[8];
  std::snprintf(text, sizeof text, "\\x%02x", byte);
  return text;
}

// The length of the well-formed UTF-8 sequence of two to four bytes that
// starts at `i`, or 0: no overlong forms, surrogates or code points past
// U+10FFFF.
std::size_t utf8_sequence(const std::string& text, std::size_t i)
{
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  // 0x80 to 0xbf only continue a sequence, 0xc0 and 0xc1 could only start overlong forms, and
  // leads from 0xf5 would pass U+10FFFF.
  std::size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                       : lead >= 0xe0 && lead <= 0xef ? 3
                       : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                      : 0;
  if (length == 0 || i + length > text.size())
    return 0;
  for (std::size_t k = 1; k < length; ++k)
    if ((byte(i + k) & 0xc0) != 0x80)
      return 0;
  // The lead narrows the second byte's range: ed a0 80 would be the surrogate U+D800, so it gives
  // 0.
  const unsigned char second = byte(i + 1);
  if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f) ||
      (lead == 0xf0 && second < 0x90) || (lead == 0xf4 && second > 0x8f))
    return 0;
  return length;
}

} // namespace

// A backslash passes unchanged and escapes are plain ASCII, so a second pass, as error_line makes
// over failure_message's text, alters nothing.
std::string printable(const std::string& text)
{
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size();)
  {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f)
    {
      shown += text[i++];
      continue;
    }
    const std::size_t length = byte >= 0x80 ? utf8_sequence(text, i) : 0;
    // U+0080 to U+009F, the C1 controls, are read by terminals as commands.
    const bool c1_control = length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
    if (length == 0 || c1_control)
    {
      for (std::size_t k = 0; k < (c1_control ? 2 : 1); ++k)
        shown += escaped(static_cast<unsigned char>(text[i + k]));
      // After a malformed byte only that byte is skipped, so the next is judged afresh: c3 41
      // becomes \xc3A.
      i += c1_control ? 2 : 1;
      continue;
    }
    shown.append(text, i, length);
    i += length;
  }
  return shown;
}

std::string shortest(double value)
{
  char text[32];
  // to_chars writes no terminating null, so the string's end comes from the returned pointer.
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

std::string with_decimals(double value, int decimals)
{
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string in_exponent_form(double value)
{
  char text[32];
  std::snprintf(text, sizeof text, "%.1e", value);
  return text;
}

std::string six_digits(double value)
{
  std::ostringstream text;
  text << value;
  return text.str();
}

std::string two_digits(double value)
{
  // Written as a negation so that NaN is caught too; log10 below needs a positive, finite value.
  if (!(value > 0) || !std::isfinite(value))
    return shortest(value);
  // For 0.0123 the floor is -2 and the factor 1000: 12.3 rounds to 12, giving 0.012.
  const double inverse_step = std::pow(10.0, 1 - std::floor(std::log10(value)));
  return shortest(std::round(value * inverse_step) / inverse_step);
}


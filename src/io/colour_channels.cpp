/*
 * Divides a channel's value by the top of its type, clamps the share, then scales and rounds it.
 */
#include "io/colour_channels.h"

#include <algorithm>
#include <cmath>

double channel_top(Channel_type type)
{
  switch (type)
  {
  case Channel_type::sixteen_bit: return 65535;
  case Channel_type::real: return 1;
  default: return 255;
  }
}

std::uint8_t eight_bit_value(double value, Channel_type type)
{
  // Clamping before the cast keeps a real 1.2 at 255; unclamped it would be 306, past 8 bits.
  return std::uint8_t(std::lround(std::clamp(value / channel_top(type), 0.0, 1.0) * 255));
}

// Colour channels as files store them, scaled to the 8 bits a scan's
// colours are kept in: the readers' one rule, and the module's for arrays.
#pragma once

#include <cstdint>

// How a file stores a colour channel, by its declared type: the one rule
// every reader scales colours by. Never by the values, which would put the
// values of one channel on two scales (a float 0.5 and 200 as 128 and 200).
enum class Channel_type
{
  eight_bit,   // and integers wider than 16 bits, whose writers store 0 to 255 in them
  sixteen_bit, // LAS's, and PLY's short and ushort
  real,        // float and double, from 0 to 1
};

// The largest value of a channel: 255, 65535 or 1.
double channel_top(Channel_type type);

// A channel's value in 8 bits: from 0 to its top, rounded; clamped outside.
std::uint8_t eight_bit_value(double value, Channel_type type);

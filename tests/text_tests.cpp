// The formats known by extension, and outside text made printable on one
// line: the pieces every message and --help is built from.

#include "core/messages.h"
#include "io/formats.h"

#include <gtest/gtest.h>

namespace {

// Table-driven GoogleTest checks of how paths map to formats and how outside text is escaped. Each
// row of a table becomes one test case: the suite hands it to the test body through `GetParam()`,
// and the body compares the function's result with the row's expected value. A plain test pins the
// extension lists word for word. The cases share no state, so they can run in any order.
struct Named_file
{
  const char* path;
  // `std::nullopt` means the extension is not accepted in that direction: "mesh.obj" can be
  // written but not read.
  std::optional<Format> read;
  std::optional<Format> written;
};

class FormatByExtension : public ::testing::TestWithParam<Named_file>
{
};

TEST_P(FormatByExtension, ReadAndWrittenFormats)
{
  // The path is streamed because a failure otherwise shows only the expression `GetParam().path`,
  // not which row failed.
  EXPECT_EQ(input_format(GetParam().path), GetParam().read) << GetParam().path;
  EXPECT_EQ(output_format(GetParam().path), GetParam().written) << GetParam().path;
}

// Rows cover mixed case, dots in directory names ("meshes.off/mesh" has no extension), a name that
// is only an extension (".off") and a bare trailing dot; the last three give no format.
INSTANTIATE_TEST_SUITE_P(
    Formats, FormatByExtension,
    ::testing::Values(Named_file{"scan.xyz", Format::xyz, std::nullopt},
                      Named_file{"scans/scan.PWN", Format::xyz, std::nullopt},
                      Named_file{"scan.Ply", Format::ply, Format::ply},
                      Named_file{"mesh.off", Format::off, Format::off},
                      Named_file{"mesh.obj", std::nullopt, Format::obj},
                      Named_file{"tile.LAS", Format::las, std::nullopt},
                      Named_file{"tiles/tile.laz", Format::laz, std::nullopt},
                      Named_file{"a.b/mesh.STL", std::nullopt, Format::stl},
                      Named_file{"mesh.vtk", std::nullopt, std::nullopt},
                      Named_file{"mesh", std::nullopt, std::nullopt},
                      Named_file{"meshes.off/mesh", std::nullopt, std::nullopt},
                      Named_file{".off", std::nullopt, std::nullopt},
                      Named_file{"mesh.", std::nullopt, std::nullopt},
                      Named_file{"", std::nullopt, std::nullopt}));

TEST(Formats, ExtensionListsForMessages)
{
  // Order and the closing "or" count too. `.pwn` is listed on its own although it maps to
  // `Format::xyz`.
  EXPECT_EQ(input_extensions(), ".xyz, .pwn, .ply, .off, .las or .laz");
  EXPECT_EQ(output_extensions(), ".ply, .off, .obj, .stl, .gltf or .glb");
}

struct Shown_text
{
  // Becomes part of the test's name, so it must be unique in the table and hold only letters and
  // digits.
  const char* name;
  std::string text;
  // A doubled backslash here is one real backslash: the newline in "a\nb" becomes the four
  // characters \x0a, so three bytes turn into six.
  std::string shown;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `Shown_text`; it prints the row's name rather than raw control bytes.
void PrintTo(const Shown_text& shown, std::ostream* out) { *out << shown.name; }

class Printable : public ::testing::TestWithParam<Shown_text>
{
};

TEST_P(Printable, OneSafeLine)
{
  EXPECT_EQ(printable(GetParam().text), GetParam().shown);
}

// Printable ASCII and well-formed UTF-8 stay; control characters, the C1
// controls a terminal obeys, and bytes that do not form UTF-8 (overlong,
// surrogate, past U+10FFFF, cut short) are escaped byte by byte.
INSTANTIATE_TEST_SUITE_P(
    Messages, Printable,
    ::testing::Values(Shown_text{"PlainPath", "scans/bust 2.ply", "scans/bust 2.ply"},
                      Shown_text{"Newline", "a\nb", "a\\x0ab"},
                      Shown_text{"CarriageReturnAndTab", "a\r\tb", "a\\x0d\\x09b"},
                      Shown_text{"Escape", "\033[2J", "\\x1b[2J"},
                      Shown_text{"Delete", "a\x7f", "a\\x7f"},
                      Shown_text{"TwoByteLetter", "caf\xc3\xa9", "caf\xc3\xa9"},
                      Shown_text{"FourByteSymbol", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
                      Shown_text{"LastCodePoint", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
                      Shown_text{"PastLastCodePoint", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
                      Shown_text{"LastC1Control", "\xc2\x9f", "\\xc2\\x9f"},
                      Shown_text{"FirstAfterC1", "\xc2\xa0", "\xc2\xa0"},
                      Shown_text{"Latin1Byte", "caf\xe9", "caf\\xe9"},
                      Shown_text{"OverlongSlash", "\xc0\xaf", "\\xc0\\xaf"},
                      Shown_text{"OverlongThreeBytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
                      Shown_text{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                      Shown_text{"CutShort", "ab\xe2\x82", "ab\\xe2\\x82"}),
    [](const ::testing::TestParamInfo<Shown_text>& info) { return std::string(info.param.name); });

} // namespace

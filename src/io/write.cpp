#include "io/write.h"

#include "core/messages.h"
#include "io/formats.h"

#include <CGAL/IO/Polyhedron_iostream.h>
#include <CGAL/Polygon_mesh_processing/compute_normal.h>
#include <CGAL/IO/io.h>
#include <CGAL/boost/graph/IO/OBJ.h>
#include <CGAL/boost/graph/IO/OFF.h>
#include <CGAL/boost/graph/IO/PLY.h>
#include <CGAL/boost/graph/IO/STL.h>

#include <boost/property_map/property_map.hpp>

#include <tiny_gltf.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An output buffer over a file descriptor. The standard file streams can be
// put on none, and forget why a write failed; this one keeps the first
// error's errno for the message.
class Descriptor_buffer : public std::streambuf
{
public:
  explicit Descriptor_buffer(int descriptor) : descriptor_(descriptor), buffer_(1 << 16)
  {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }
  int error() const { return error_; }

protected:
  int_type overflow(int_type c) override
  {
    if (!drain())
      return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof()))
    {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }

private:
  bool drain()
  {
    const char* data = pbase();
    std::size_t left = std::size_t(pptr() - pbase());
    while (left > 0 && error_ == 0)
    {
      const ssize_t written = ::write(descriptor_, data, left);
      if (written > 0)
      {
        data += written;
        left -= std::size_t(written);
      }
      else if (written == 0)
        error_ = ENOSPC;
      else if (errno != EINTR)
        error_ = errno;
    }
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return error_ == 0;
  }

  int descriptor_;
  std::vector<char> buffer_;
  int error_ = 0;
};

// A vertex's colour, for the library's writers, from the colours listed in
// the mesh's vertex order.
class Vertex_colours
{
public:
  typedef Polyhedron::Vertex_const_handle key_type;
  typedef CGAL::IO::Color value_type;
  typedef value_type reference;
  typedef boost::readable_property_map_tag category;

  Vertex_colours() = default; // the library's writers make one before taking ours
  Vertex_colours(const Polyhedron& mesh, const std::vector<Colour>& colours)
      : numbers_(std::make_shared<Vertex_numbers>(vertex_numbers(mesh))), colours_(&colours)
  {
  }
  friend value_type get(const Vertex_colours& map, key_type v)
  {
    const Colour& c = (*map.colours_)[map.numbers_->at(&*v)];
    return CGAL::IO::Color(c[0], c[1], c[2]);
  }

private:
  std::shared_ptr<const Vertex_numbers> numbers_; // shared by the copies the writers make
  const std::vector<Colour>* colours_ = nullptr;
};

// OBJ with a colour on each vertex line, "v x y z r g b" with the channels
// from 0 to 1, as MeshLab and most readers take it: the library's OBJ
// writer has no colours.
bool write_coloured_obj(std::ostream& out, const Polyhedron& mesh, const std::vector<Colour>& colours)
{
  const Vertex_numbers number = vertex_numbers(mesh);
  std::size_t i = 0;
  for (auto v = mesh.vertices_begin(); v != mesh.vertices_end(); ++v, ++i)
  {
    char channels[64];
    std::snprintf(channels, sizeof channels, " %.6g %.6g %.6g\n", colours[i][0] / 255.0,
                  colours[i][1] / 255.0, colours[i][2] / 255.0);
    out << "v " << v->point() << channels;
  }
  for (auto f = mesh.facets_begin(); f != mesh.facets_end(); ++f)
  {
    out << 'f';
    auto around = f->facet_begin();
    do
      out << ' ' << number.at(&*around->vertex()) + 1; // OBJ counts from 1
    while (++around != f->facet_begin());
    out << '\n';
  }
  return bool(out);
}

// glTF holds its vertices as 32-bit floats, which resolve a georeferenced
// coordinate (a state-plane 4e6) only to a quarter of its unit. The
// vertices are written from the middle of the mesh's box, and that middle,
// a double in the JSON, is the translation of the mesh's node: a viewer
// places the mesh where it was, to the precision of the mesh's own size.
std::array<double, 3> middle_of(const Polyhedron& mesh)
{
  if (mesh.size_of_vertices() == 0)
    return {0, 0, 0};
  const CGAL::Bbox_3 box = CGAL::bbox_3(mesh.points_begin(), mesh.points_end());
  return {(box.xmin() + box.xmax()) / 2, (box.ymin() + box.ymax()) / 2, (box.zmin() + box.zmax()) / 2};
}

// glTF's vertex colours are linear; a scan's are sRGB, as a camera records
// them. Written linear, a viewer shows the scan's own colours.
float linear_of_srgb(std::uint8_t channel)
{
  const double c = channel / 255.0;
  return float(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}

// One attribute or the indices, appended to the model's single buffer: a
// view of its bytes and an accessor of `count` elements.
template <typename Value>
int add_accessor(tinygltf::Model& model, const std::vector<Value>& values, int component_type, int type,
                 std::size_t count, int target)
{
  std::vector<unsigned char>& data = model.buffers[0].data;
  tinygltf::BufferView view;
  view.buffer = 0;
  view.byteOffset = data.size(); // every value is 4 bytes: aligned as glTF asks
  view.byteLength = values.size() * sizeof(Value);
  view.target = target;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(values.data());
  data.insert(data.end(), bytes, bytes + view.byteLength);
  model.bufferViews.push_back(view);
  tinygltf::Accessor accessor;
  accessor.bufferView = int(model.bufferViews.size() - 1);
  accessor.componentType = component_type;
  accessor.type = type;
  accessor.count = count;
  model.accessors.push_back(accessor);
  return int(model.accessors.size() - 1);
}

// glTF 2.0 through tinygltf: one mesh of one triangle list, with its
// vertices' normals (the library's, from the facets around each vertex)
// and, where the scan has them, colours; a material that is not metal and
// shows both sides, since an open scan's mesh is seen from either. A .gltf
// holds its buffer as a data URI, so that it is one file, as a .glb is.
bool write_gltf(std::ostream& out, const Polyhedron& mesh, const std::vector<Colour>& colours, bool binary)
{
  tinygltf::Model model;
  model.asset.version = "2.0";
  model.asset.generator = "surfrecon " SURFRECON_VERSION;
  tinygltf::Scene scene;
  tinygltf::Node node;
  const std::array<double, 3> middle = middle_of(mesh);
  node.translation.assign(middle.begin(), middle.end());
  // A mesh of no facets (the module's write_mesh may be given one) is a
  // node of no mesh: glTF has no empty mesh.
  if (mesh.size_of_facets() > 0)
  {
    model.buffers.emplace_back();
    const Vertex_numbers number = vertex_numbers(mesh);
    std::map<Polyhedron::Vertex_const_handle, Vector> normal_of; // looked up only, never walked
    CGAL::Polygon_mesh_processing::compute_vertex_normals(mesh, boost::make_assoc_property_map(normal_of));
    std::vector<float> positions, normals, linear_colours;
    positions.reserve(3 * mesh.size_of_vertices());
    normals.reserve(3 * mesh.size_of_vertices());
    std::vector<double> lowest(3, HUGE_VAL), highest(3, -HUGE_VAL);
    std::size_t i = 0;
    for (auto v = mesh.vertices_begin(); v != mesh.vertices_end(); ++v, ++i)
    {
      const Vector normal = normal_of.count(v) ? normal_of[v] : Vector(0, 0, 0);
      // Unit length in floats, as glTF requires of a normal; a vertex of
      // no facet has none, and is given one all the same.
      std::array<float, 3> n{float(normal.x()), float(normal.y()), float(normal.z())};
      const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      if (!(length > 0))
        n = {0, 0, 1};
      for (int c = 0; c < 3; ++c)
      {
        const float position = float(v->point()[c] - middle[std::size_t(c)]);
        positions.push_back(position);
        lowest[std::size_t(c)] = std::min(lowest[std::size_t(c)], double(position));
        highest[std::size_t(c)] = std::max(highest[std::size_t(c)], double(position));
        normals.push_back(length > 0 ? n[std::size_t(c)] / length : n[std::size_t(c)]);
        if (!colours.empty())
          linear_colours.push_back(linear_of_srgb(colours[i][std::size_t(c)]));
      }
    }
    std::vector<std::uint32_t> indices;
    indices.reserve(3 * mesh.size_of_facets());
    for (auto f = mesh.facets_begin(); f != mesh.facets_end(); ++f)
    {
      auto around = f->facet_begin();
      do
        indices.push_back(std::uint32_t(number.at(&*around->vertex())));
      while (++around != f->facet_begin());
    }

    tinygltf::Primitive triangles;
    triangles.mode = TINYGLTF_MODE_TRIANGLES;
    const std::size_t vertices = mesh.size_of_vertices();
    const int position_accessor = add_accessor(model, positions, TINYGLTF_COMPONENT_TYPE_FLOAT,
                                               TINYGLTF_TYPE_VEC3, vertices, TINYGLTF_TARGET_ARRAY_BUFFER);
    model.accessors[std::size_t(position_accessor)].minValues = lowest;
    model.accessors[std::size_t(position_accessor)].maxValues = highest;
    triangles.attributes["POSITION"] = position_accessor;
    triangles.attributes["NORMAL"] = add_accessor(model, normals, TINYGLTF_COMPONENT_TYPE_FLOAT,
                                                  TINYGLTF_TYPE_VEC3, vertices, TINYGLTF_TARGET_ARRAY_BUFFER);
    if (!colours.empty())
      triangles.attributes["COLOR_0"] =
          add_accessor(model, linear_colours, TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC3, vertices,
                       TINYGLTF_TARGET_ARRAY_BUFFER);
    triangles.indices = add_accessor(model, indices, TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT,
                                     TINYGLTF_TYPE_SCALAR, indices.size(),
                                     TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER);
    tinygltf::Material material;
    material.pbrMetallicRoughness.metallicFactor = 0;
    material.pbrMetallicRoughness.roughnessFactor = 1;
    material.doubleSided = true;
    model.materials.push_back(material);
    triangles.material = 0;
    tinygltf::Mesh surface;
    surface.primitives.push_back(triangles);
    model.meshes.push_back(surface);
    node.mesh = 0;
  }
  model.nodes.push_back(node);
  scene.nodes.push_back(0);
  model.scenes.push_back(scene);
  model.defaultScene = 0;
  return tinygltf::TinyGLTF().WriteGltfSceneToStream(&model, out, false, binary) && bool(out);
}

// Coordinates keep full double precision: geo-referenced data needs it. PLY
// and STL are binary; the library's stream writers follow the stream's mode,
// not their use_binary_mode parameter. Colours go where the format holds
// them: PLY's red, green and blue, COFF and OBJ's vertex lines; STL has none.
bool write_formatted(std::ostream& out, const Polyhedron& mesh, const std::vector<Colour>& colours,
                     Format format)
{
  const int precision = std::numeric_limits<double>::max_digits10;
  out.precision(precision);
  const bool coloured = !colours.empty();
  switch (format)
  {
  case Format::off:
    if (coloured)
      return CGAL::IO::write_OFF(out, mesh,
                                 CGAL::parameters::vertex_color_map(Vertex_colours(mesh, colours))
                                     .stream_precision(precision));
    return bool(out << mesh);
  case Format::ply:
    CGAL::IO::set_mode(out, CGAL::IO::BINARY);
    if (coloured)
      return CGAL::IO::write_PLY(out, mesh,
                                 CGAL::parameters::vertex_color_map(Vertex_colours(mesh, colours)));
    return CGAL::IO::write_PLY(out, mesh);
  case Format::obj:
    if (coloured)
      return write_coloured_obj(out, mesh, colours);
    return CGAL::IO::write_OBJ(out, mesh);
  case Format::stl:
    CGAL::IO::set_mode(out, CGAL::IO::BINARY);
    return CGAL::IO::write_STL(out, mesh);
  case Format::gltf:
  case Format::glb:
    return write_gltf(out, mesh, colours, format == Format::glb);
  case Format::xyz:
  case Format::las:
  case Format::laz:
    break;
  }
  return false;
}

// The temporary file a signal handler removes before the run ends: a fixed
// buffer, since a handler may not allocate or take locks.
char pending_temporary[PATH_MAX];
volatile std::sig_atomic_t pending = 0;

// Every signal whose default ends the run: from a terminal, a shell or a
// scheduler (SIGXCPU at a CPU limit, SIGALRM and SIGVTALRM from timers), a
// pipe closed under it (SIGPIPE: `surfrecon scan.xyz -v 2>&1 | head -1`),
// and those others send (SIGUSR1, SIGUSR2, SIGPROF, SIGQUIT).
const int stopping_signals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGPIPE, SIGALRM,
                                SIGVTALRM, SIGPROF, SIGXCPU, SIGUSR1, SIGUSR2};
struct sigaction previous_actions[sizeof stopping_signals / sizeof *stopping_signals];

extern "C" void remove_temporary_and_stop(int signal_number)
{
  if (pending)
    unlink(pending_temporary);
  // The handler was reset to the default as it was called: raised again,
  // the signal ends the run as it would have, once the handler returns.
  raise(signal_number);
}

void remove_on_signal(const std::string& temporary)
{
  std::memcpy(pending_temporary, temporary.c_str(), temporary.size() + 1);
  pending = 1;
  struct sigaction action = {};
  action.sa_handler = remove_temporary_and_stop;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(stopping_signals); ++i)
  {
    sigaction(stopping_signals[i], nullptr, &previous_actions[i]);
    // A signal the run was started to ignore (SIGHUP under nohup) stays ignored.
    if (previous_actions[i].sa_handler != SIG_IGN)
      sigaction(stopping_signals[i], &action, nullptr);
  }
}

// Holds the stopping signals off in this thread while it lives: one that
// comes meanwhile waits, and is handled once the file it must remove is known.
class Stopping_signals_held
{
public:
  Stopping_signals_held()
  {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal_number : stopping_signals)
      sigaddset(&held, signal_number);
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~Stopping_signals_held() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  Stopping_signals_held(const Stopping_signals_held&) = delete;
  Stopping_signals_held& operator=(const Stopping_signals_held&) = delete;

private:
  sigset_t previous_;
};

void keep_on_signal()
{
  pending = 0;
  for (std::size_t i = 0; i < std::size(stopping_signals); ++i)
    sigaction(stopping_signals[i], &previous_actions[i], nullptr);
}

std::string folder_of(const std::string& path)
{
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool same_file(const struct stat& a, const struct stat& b)
{
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

Mesh_file::Mesh_file(const std::string& path, const std::string& input, Signals signals)
    : path_(path), folder_(folder_of(path)), handles_signals_(signals == remove_and_stop)
{
  const std::string cannot_write = "cannot write file " + path + ": ";
  const auto refuse = [&](const std::string& reason) { throw Run_error(cannot_write + reason); };
  // A link at the output is replaced, as any file there is; a directory or
  // a device would take the rename, or refuse it, only after all the work.
  struct stat existing;
  if (lstat(path.c_str(), &existing) == 0)
  {
    if (S_ISDIR(existing.st_mode))
      refuse(std::strerror(EISDIR));
    if (!S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode))
      refuse("it is not a regular file");
    struct stat output, points;
    if (!input.empty() && stat(path.c_str(), &output) == 0 && stat(input.c_str(), &points) == 0 &&
        same_file(output, points))
      refuse("it is the input; name another with -o");
  }
  else if (errno != ENOENT)
    refuse(std::strerror(errno));

  std::string pattern = folder_ + "/" + temporary_prefix + "XXXXXX";
  if (pattern.size() >= sizeof pending_temporary)
    refuse(std::strerror(ENAMETOOLONG));
  int made_error = 0;
  if (handles_signals_)
  {
    const Stopping_signals_held held;
    descriptor_ = mkostemp(pattern.data(), O_CLOEXEC);
    made_error = errno;
    if (descriptor_ >= 0)
    {
      temporary_ = pattern;
      remove_on_signal(temporary_);
    }
  }
  else
  {
    descriptor_ = mkostemp(pattern.data(), O_CLOEXEC);
    made_error = errno;
    if (descriptor_ >= 0)
      temporary_ = pattern;
  }
  if (descriptor_ < 0)
    refuse(std::strerror(made_error));
  // mkostemp makes the file private; a mesh is as readable as any new file.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(descriptor_, 0666 & ~mask);
  // Past a file size limit (a quota, `ulimit -f`) a write then fails with
  // EFBIG, which is reported, instead of the signal ending the run unsaid.
  // (Python ignores SIGXFSZ from its start.)
  if (handles_signals_)
    std::signal(SIGXFSZ, SIG_IGN);
}

Mesh_file::~Mesh_file()
{
  if (descriptor_ >= 0)
    close(descriptor_);
  if (!temporary_.empty())
    unlink(temporary_.c_str());
  if (handles_signals_)
    keep_on_signal();
}

void Mesh_file::write(const Polyhedron& mesh, const std::vector<Colour>& colours)
{
  const std::optional<Format> format = output_format(path_);
  if (!format)
    throw Run_error("cannot write file " + path_ + ": unknown format; use " + output_extensions());
  put_in_place([&](std::ostream& out) { return write_formatted(out, mesh, colours, *format); });
}

void Mesh_file::write_bytes(const std::string& bytes)
{
  put_in_place([&](std::ostream& out) { return bool(out.write(bytes.data(), std::streamsize(bytes.size()))); });
}

void Mesh_file::check_writable(const std::string& path, const std::string& input)
{
  const Mesh_file probe(path, input);
}

void Mesh_file::put_in_place(const std::function<bool(std::ostream&)>& contents)
{
  const std::string cannot_write = "cannot write file " + path_ + ": ";
  const auto fail = [&](const std::string& reason) { throw Run_error(cannot_write + reason); };
  struct stat made;
  fstat(descriptor_, &made);
  Descriptor_buffer buffer(descriptor_);
  std::ostream out(&buffer);
  const bool formatted = contents(out);
  out.flush();
  if (buffer.error() != 0)
    fail(std::strerror(buffer.error()));
  if (!formatted || !out)
    fail("the library's writer failed");
  // On the disk before the rename: a power cut then leaves the earlier file
  // or this one, whole.
  if (fsync(descriptor_) != 0)
    fail(std::strerror(errno));

  // What is renamed is a name, and another program that can write to the
  // folder could have put anything under it. What is there now must be the
  // file written; if it is not, it is not ours to move or remove. The file
  // stays open until it is in place, so that its closing is no signal to
  // swap the name at the last moment; and what the rename put in place is
  // looked at again, as a swap can come between the look and the rename.
  const std::string replaced_line =
      "its temporary file " + temporary_ +
      " was replaced by another program while the run went on; run again";
  struct stat named;
  if (lstat(temporary_.c_str(), &named) != 0 || !same_file(named, made))
  {
    temporary_.clear();
    if (handles_signals_)
      keep_on_signal();
    fail(replaced_line);
  }
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0)
    fail(std::strerror(errno));
  temporary_.clear();
  if (handles_signals_)
    keep_on_signal();
  struct stat placed;
  if (lstat(path_.c_str(), &placed) != 0 || !same_file(placed, made))
  {
    // Another program's file, put in place by the rename: a run that did
    // not write the output must not leave one.
    unlink(path_.c_str());
    fail(replaced_line);
  }
  const int closed = close(descriptor_);
  descriptor_ = -1;
  if (closed != 0)
    fail(std::strerror(errno));

  // The rename itself is on the disk once its folder is. The mesh is in
  // place either way, and some file systems cannot sync a folder: a failure
  // here is not the run's.
  const int folder = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0)
  {
    fsync(folder);
    close(folder);
  }
}

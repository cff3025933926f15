#include "surface/fit.h"

#include "points/neighbours.h"
#include "surface/fit_walks.h"
#include "surface/poisson_solver.h"

#include <CGAL/Poisson_reconstruction_function.h>
#include <CGAL/Spatial_sort_traits_adapter_3.h>
#include <CGAL/hilbert_sort.h>
#include <CGAL/property_map.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <optional>
#include <type_traits>
#include <vector>

namespace {
// The fit runs as the library's does, with a looser bound on the shape of
// the triangulation's cells: a circumradius up to 3 times the shortest
// edge, where the library refines to 2.5. Measured on the million-point cat
// (fitted to 100,771 points) and the Autzen tile, side by side: 27% fewer
// Steiner points, the refinement 18% and the solve 15% faster, and the
// mesh's distance to the cat (mean and 99th percentile, both ways) within
// the 1-2% that the mesher's random start moves it by.
constexpr double radius_edge_bound = 3;

// Told of each point the library inserts in its triangulation, in growing
// fractions of the points, each refined before the next.
struct Refinement_visitor
{
  Throttled_progress* progress;
  std::size_t* inserted;

  void before_insertion() const
  {
    if (++*inserted % calls_per_look == 0)
      progress->update([] { return std::string("refining the triangulation"); });
  }
};



// One coefficient of the system's matrix, as the library hands it over.
struct Coefficient
{
  std::size_t row, column;
  double value;
};

// The rows assembled on the threads at a time wait, as lists of
// coefficients, until the matrix takes them in order: a run of this many
// bounds the memory they hold to a few megabytes. Each thread takes pieces
// of `rows_per_piece`, whose lists are theirs alone.
constexpr std::size_t rows_per_run = std::size_t(1) << 16;
constexpr std::size_t rows_per_piece = 256;

} // namespace

// The refinement of the triangulation starts each round by testing every
// cell for its shape and size, one after another, which is a tenth of its
// time. The tests read the triangulation only, and each cell's is its own:
// here they run on every core, and the cells found bad go to the queue in
// the library's order, so the refinement, which takes them from the queue,
// goes as the library's does.
namespace refinement {

typedef Poisson_reconstruction_function::Triangulation Triangulation;
typedef CGAL::internal::Poisson::Constant_sizing_field<Triangulation> Sizing_field;
typedef CGAL::Poisson_mesh_cell_criteria_3<Triangulation, Sizing_field, Sizing_field> Criteria;
typedef CGAL::Surface_mesh_traits_generator_3<Sphere>::type Oracle;
typedef CGAL::Poisson_mesher_level_impl_base<Triangulation, Criteria, Sphere, Oracle> Level;

} // namespace refinement

namespace CGAL {

template <>
void refinement::Level::scan_triangulation_impl()
{
  const refinement::Triangulation& triangulation = triangulation_ref_impl();
  std::vector<Cell_handle> cells;
  cells.reserve(triangulation.number_of_finite_cells());
  for (auto c = triangulation.finite_cells_begin(); c != triangulation.finite_cells_end(); ++c)
    cells.push_back(c);
  std::vector<Cell_quality> quality(cells.size());
  std::vector<unsigned char> bad(cells.size(), 0);
  in_parallel(cells.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      bad[i] = is_in_domain(cells[i]) && should_be_refined(cells[i], quality[i]);
  });
  for (std::size_t i = 0; i < cells.size(); ++i)
    if (bad[i])
      this->add_bad_element(cells[i], quality[i]);
}

} // namespace CGAL

namespace {

typedef Poisson_reconstruction_function::Triangulation Triangulation;
typedef Triangulation::Vertex_handle Vertex_handle;
typedef Triangulation::Cell_handle Cell_handle;
typedef Triangulation::Edge Edge;

// The library's `div`, over the cells `around` v.
FT divergence(const Triangulation& triangulation, Vertex_handle v, const std::vector<Cell_handle>& around)
{
  FT sum = 0.0;
  for (const Cell_handle& cell : around)
  {
    if (triangulation.is_infinite(cell))
      continue;
    const int index = cell->index(v);
    const Point& a = cell->vertex(Triangulation::vertex_triple_index(index, 0))->point();
    const Point& b = cell->vertex(Triangulation::vertex_triple_index(index, 1))->point();
    const Point& c = cell->vertex(Triangulation::vertex_triple_index(index, 2))->point();
    const Vector nn = CGAL::cross_product(b - a, c - a);
    sum += nn * (cell->vertex((index + 1) % 4)->normal() + cell->vertex((index + 2) % 4)->normal() +
                 cell->vertex((index + 3) % 4)->normal());
  }
  return sum;
}

// What a row of the system reads: the triangulation, its cells'
// circumcentres, the solve's weight on the points' values, and the
// library's area of a Voronoi face on the hull.
struct Row_inputs
{
  const Triangulation& triangulation;
  const std::vector<Point>& duals;
  double lambda;
  std::function<FT(Edge&)> hull_face_area;
};

// The library's `assemble_poisson_row` for `vi`, into `coefficients`, its
// right-hand side into `b`, in the order the matrix stores a row.
template <class Right_hand_side>
void assemble_row(const Row_inputs& in, Vertex_handle vi, unmarked_walks::Scratch& scratch,
                  std::vector<Coefficient>& coefficients, Right_hand_side& b)
{
  const std::size_t first = coefficients.size();
  unmarked_walks::incident_cells(vi, scratch.cells, scratch.stack);
  b[vi->index()] = divergence(in.triangulation, vi, scratch.cells);
  unmarked_walks::incident_edges(vi, scratch.cells, scratch.edges, scratch.met);
  double diagonal = 0.0;
  for (const Edge& around : scratch.edges)
  {
    Vertex_handle vj = around.first->vertex(around.third);
    if (vj == vi)
      vj = around.first->vertex(around.second);
    if (in.triangulation.is_infinite(vj))
      continue;
    Edge edge(around.first, around.first->index(vi), around.first->index(vj));
    if (vi->index() < vj->index())
      std::swap(edge.second, edge.third);
    // The library's `cotan_geometric`.
    const std::optional<FT> area = unmarked_walks::voronoi_face_area(in.triangulation, edge, in.duals, scratch);
    const Vector primal = vj->point() - vi->point();
    const double cij = (area ? *area : in.hull_face_area(edge)) / std::sqrt(primal * primal);
    if (in.triangulation.is_constrained(vj))
      b[vi->index()] -= cij * vj->f();
    else
      coefficients.push_back({vi->index(), vj->index(), -cij});
    diagonal += cij;
  }
  coefficients.push_back({vi->index(), vi->index(),
                          vi->type() == Triangulation::INPUT ? diagonal + in.lambda : diagonal});
  // In the order the matrix stores a row, so that the thread that takes
  // the rows in order only copies them.
  std::sort(coefficients.begin() + std::ptrdiff_t(first), coefficients.end(),
            [](const Coefficient& a, const Coefficient& b) { return a.column < b.column; });
}

// The rows of `unknowns`, in order, each assembled on one of the threads
// and each handed to the matrix in order.
template <class Right_hand_side>
void assemble_rows(const Row_inputs& in, const std::vector<Vertex_handle>& unknowns,
                   Row_by_row_matrix& matrix, Right_hand_side& b)
{
  std::vector<std::vector<Coefficient>> pieces;
  for (std::size_t first = 0; first < unknowns.size(); first += rows_per_run)
  {
    const std::size_t last = std::min(unknowns.size(), first + rows_per_run);
    pieces.resize((last - first + rows_per_piece - 1) / rows_per_piece);
    in_parallel(pieces.size(), [&](std::size_t begin, std::size_t end) {
      unmarked_walks::Scratch scratch;
      for (std::size_t piece = begin; piece < end; ++piece)
      {
        pieces[piece].clear();
        const std::size_t from = first + piece * rows_per_piece;
        for (std::size_t i = from; i < std::min(last, from + rows_per_piece); ++i)
          assemble_row(in, unknowns[i], scratch, pieces[piece], b);
      }
    });
    for (const std::vector<Coefficient>& piece : pieces)
      for (const Coefficient& coefficient : piece)
        matrix.set_coef(coefficient.row, coefficient.column, coefficient.value, true);
  }
}

// The circumcentre of every finite cell, by the cells' numbers.
void circumcentres(const Triangulation& triangulation, std::vector<Point>& duals)
{
  std::vector<Cell_handle> cells;
  cells.reserve(triangulation.number_of_finite_cells());
  for (auto c = triangulation.finite_cells_begin(); c != triangulation.finite_cells_end(); ++c)
    cells.push_back(c);
  duals.resize(triangulation.number_of_cells());
  in_parallel(cells.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      duals[i] = triangulation.dual(cells[i]);
  });
}

} // namespace

// The library's solve of its Poisson system, for our solver, with the
// circumcentres and the rows of the system computed on every core, where
// the library computes them one after another. Each reads only the
// triangulation, which no longer changes by then, and writes only its own
// entries; the rows reach the matrix in the order of the unknowns, every
// sum in them taken in the library's order, so that the system does not
// depend on the threads. The row and the divergence are our copies of the
// library's `assemble_poisson_row` and `div` (CGAL 5.5), with walks that
// mark nothing.
namespace CGAL {

template <>
template <>
bool Poisson_reconstruction_function<Kernel>::solve_poisson(Counted_conjugate_gradient solver,
                                                            double lambda)
{
  initialize_cell_indices();
  initialize_barycenters();
  constrain_one_vertex_on_convex_hull();
  m_tr->index_unconstrained_vertices();
  const std::size_t nb_variables = m_tr->number_of_vertices() - 1;
  Counted_conjugate_gradient::Matrix A(nb_variables);
  Counted_conjugate_gradient::Vector X(nb_variables), B(nb_variables);
  circumcentres(*m_tr, Dual);

  std::vector<Vertex_handle> unknowns;
  unknowns.reserve(nb_variables);
  for (auto v = m_tr->finite_vertices_begin(); v != m_tr->finite_vertices_end(); ++v)
    if (!m_tr->is_constrained(v))
      unknowns.push_back(v);
  number_in_hilbert_order(unknowns);

  if (m_tr->dimension() != 3)
  {
    // A flat triangulation, of a few points: the library's own walks, which
    // know its shape.
    for (const Vertex_handle& v : unknowns)
    {
      B[v->index()] = div(v);
      assemble_poisson_row<Counted_conjugate_gradient>(A, v, B, lambda);
    }
  }
  else
    assemble_rows(Row_inputs{*m_tr, Dual, lambda, [this](Edge& edge) { return area_voronoi_face_boundary(edge); }},
                  unknowns, A, B);
  std::vector<Point>().swap(Dual);
  double D;
  if (!solver.linear_solver(A, B, X, D))
    return false;
  std::size_t index = 0;
  for (const Vertex_handle& v : unknowns)
    v->f() = X[index++];
  return true;
}

} // namespace CGAL

// The library's constructor (CGAL 5.5) without its average spacing, which
// it measures on one core and reads only for `smoother_hole_filling`.
namespace CGAL {

template <>
template <>
Poisson_reconstruction_function<Kernel>::Poisson_reconstruction_function(
    PointList::const_iterator first, PointList::const_iterator beyond, Position_of_scan_point positions,
    Normal_of_scan_point normals)
    : m_tr(new Triangulation), m_bary(new std::vector<Cached_bary_coord>), average_spacing(0)
{
  forward_constructor(first, beyond, positions, normals, Poisson_visitor());
}

// The library's fit with the bound above.

template <>
template <>
bool Poisson_reconstruction_function<Kernel>::compute_implicit_function(
    Counted_conjugate_gradient solver, Refinement_visitor visitor, double, double)
{
  // The library's other bounds: cells no wider than a fifth of the points'
  // bounding radius, within that sphere grown by half, at most 10 million
  // vertices; the solve's weight on the points' values, 0.1.
  constexpr FT cells_per_radius = 5, enlarged = 1.5, fit_weight = 0.1;
  constexpr unsigned int most_vertices = 10000000;
  const FT radius = std::sqrt(bounding_sphere().squared_radius());
  const internal::Poisson::Constant_sizing_field<Triangulation> sizing(
      CGAL::square(radius / cells_per_radius));
  delaunay_refinement(radius_edge_bound, sizing, most_vertices, enlarged);
  while (m_tr->insert_fraction(visitor))
    delaunay_refinement(radius_edge_bound, sizing, most_vertices, enlarged);
  if (!solve_poisson(solver, fit_weight))
    return false;
  set_contouring_value(median_value_at_input_vertices());
  return true;
}

} // namespace CGAL

Fitted_function fit_function(const PointList& points, std::size_t scanned_count,
                             const std::string& name, Progress& progress)
{
  auto function = std::make_shared<Poisson_reconstruction_function>(
      points.begin(), points.end(), Position_of_scan_point(),
      Normal_of_scan_point());
  Throttled_progress throttled(progress);
  std::size_t inserted = 0;
  struct Assembly_watched
  {
    explicit Assembly_watched(Throttled_progress& progress) { assembly_progress = &progress; }
    ~Assembly_watched() { assembly_progress = nullptr; }
  } assembly_watched(throttled);
  if (!function->compute_implicit_function(Counted_conjugate_gradient(throttled, name),
                                           Refinement_visitor{&throttled, &inserted}))
    throw Run_error("cannot solve the Poisson equation for " + name);

  const Point inner_point = function->get_inner_point();
  // The mesher searches outwards from the inner point, which must lie inside
  // the surface. On a handful of points the function can come out with no
  // inside at all, and the mesher then never ends.
  if (!((*function)(inner_point) < 0))
    throw Run_error("the function fitted to " + name +
                    " has no inside; the file needs more points, with outward normals");
  const auto& triangulation = function->tr();
  typedef std::decay_t<decltype(triangulation)> Triangulation;
  std::vector<Triangulation::Vertex_handle> hull;
  triangulation.adjacent_vertices(triangulation.infinite_vertex(), std::back_inserter(hull));
  // The solve holds one vertex of the hull at 0, less the function's level
  // at the points, which is near 0 on either side: only the others tell
  // where the hull lies.
  const bool encloses = std::all_of(hull.begin(), hull.end(), [&](const auto& vertex) {
    return triangulation.is_constrained(vertex) || vertex->f() > 0;
  });
  return {function, inner_point, std::sqrt(function->bounding_sphere().squared_radius()),
          std::max(scanned_count, points.size()), encloses};
}

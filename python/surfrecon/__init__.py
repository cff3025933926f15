"""Triangulated surfaces from scanned points, as the surfrecon command line
makes them: a Poisson implicit function fitted to oriented points, its zero
set meshed by Delaunay refinement under bounds on the facets' angle, size
and distance from the surface.

    mesh = surfrecon.reconstruct(points, normals)   # or an Open3D PointCloud
    surfrecon.write_mesh("mesh.ply", mesh)
    mesh.normals, mesh.densities, mesh.distances, mesh.summary()
    mesh.trimmed(min_density=...).to_open3d()

Every refusal raises surfrecon.Error (a ValueError) with the line the
command line prints for it, less its "Error: ".
"""

from ._surfrecon import Error, Mesh, fitted_point_count, read_points, reconstruct, write_mesh

__all__ = ["Error", "Mesh", "fitted_point_count", "read_points", "reconstruct", "write_mesh"]
__version__ = "0.2.0"

# %% [markdown]
# # From an Open3D point cloud to a mesh trimmed by density
#
# Run it as a script, `python3 docs/open3d_trim.py [SCAN [MESH]]`, or cell
# by cell in any editor that reads `# %%` cells (VS Code, Jupytext, Spyder).
# Without a SCAN (or with '') it makes its own: a sphere whose cap above z = 0.8 was
# never scanned, so that the reconstruction closes a hole there.

# %%
import sys

import numpy as np
import open3d as o3d

import surfrecon

if len(sys.argv) > 1 and sys.argv[1]:
    cloud = o3d.io.read_point_cloud(sys.argv[1])
else:
    rng = np.random.default_rng()
    directions = rng.normal(size=(4000, 3))
    directions /= np.linalg.norm(directions, axis=1)[:, None]
    seen = directions[directions[:, 2] < 0.8]
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(seen))
    cloud.normals = o3d.utility.Vector3dVector(seen)
    cloud.colors = o3d.utility.Vector3dVector(np.where(seen[:, 2:] > 0, [0.9, 0.3, 0.1], [0.1, 0.3, 0.9]))
print(cloud)

# %% [markdown]
# The cloud goes in as it is: its points, and its normals and colours where
# it has them. Without normals, say how it was scanned (here: from all round).

# %%
mesh = surfrecon.reconstruct(cloud, estimate_normals=not cloud.has_normals())
print(mesh, mesh.summary())

# %% [markdown]
# Each vertex carries its density (points per unit area around it) and its
# distance to the nearest point. Over the hole both tell: few points, far away.

# %%
print("density: median %.0f, lowest %.0f points per unit area" % (np.median(mesh.densities), mesh.densities.min()))
print("distance: median %.3f, farthest %.3f (spacing %.3f)" % (np.median(mesh.distances), mesh.distances.max(),
                                                               mesh.spacing))

# %% [markdown]
# Trim the vertices of the lowest densities, as Open3D's Poisson users do
# with its densities; the faces on them go, and the hole opens again.

# %%
trimmed = mesh.trimmed(min_density=np.quantile(mesh.densities, 0.05))
print(trimmed, trimmed.summary())

# %% [markdown]
# The same by a mask of your own, on the Open3D mesh.

# %%
triangles = mesh.to_open3d()
triangles.remove_vertices_by_mask(mesh.densities < np.quantile(mesh.densities, 0.05))
print(triangles, "with normals" if triangles.has_vertex_normals() else "",
      "and colours" if triangles.has_vertex_colors() else "")

# %%
if len(sys.argv) > 2:
    o3d.io.write_triangle_mesh(sys.argv[2], trimmed.to_open3d())
    print("wrote", sys.argv[2])

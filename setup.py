# scikit-build 0.16 is driven from setup.py; pyproject.toml names it.
from skbuild import setup

setup(
    name="surfrecon",
    version="0.2.0",
    description="Triangulated surfaces from scanned points (Poisson fit, Delaunay refinement)",
    packages=["surfrecon", "surfrecon.tiling"],
    package_dir={"": "python"},
    cmake_install_dir="python",
    cmake_args=["-DSURFRECON_PYTHON=ON"],
    python_requires=">=3.9",
    install_requires=["numpy"],
)

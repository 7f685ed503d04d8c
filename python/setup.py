# SPDX-License-Identifier: MIT
# The metadata is in pyproject.toml; this lets tools that run setup.py
# (Debian's pybuild) build the package with setuptools alone.
from setuptools import setup

setup()

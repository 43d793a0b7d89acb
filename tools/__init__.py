"""Scripts behind ./dev and the build."""

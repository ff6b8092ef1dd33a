# Empties a scratch directory: cmake -DDIR=<path> -P reset_dir.cmake
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")

# The buildroot's cmake.mk adds to CMAKE_OPTIONS; nothing of it is read here.
CMAKE_OPTIONS?=

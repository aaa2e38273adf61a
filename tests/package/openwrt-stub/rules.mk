# The parts of the buildroot's rules.mk the package Makefile reads, for reading it outside an
# SDK: paths and the tools' names.
INCLUDE_DIR:=$(TOPDIR)
DL_DIR:=$(TOPDIR)/dl
BUILD_DIR:=$(TOPDIR)/build_dir
TAR:=tar
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_DATA:=install -m0644
INSTALL_CONF:=install -m0600
LN:=ln -sf
ARCH?=x86_64

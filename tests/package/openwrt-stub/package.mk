# A stand-in of the buildroot's package.mk that builds nothing: Download and BuildPackage print
# what the package Makefile gave them, one "NAME=value" line each (multi-line defines with their
# line breaks as "\n"), for the checks to read.
PKG_BUILD_DIR:=$(BUILD_DIR)/$(PKG_NAME)-$(PKG_VERSION)

define kavro_newline


endef
kavro_show=$(info $(1)=$(subst $(kavro_newline),\n,$(2)))

define Download
  $(eval URL:=)$(eval URL_FILE:=)$(eval FILE:=)$(eval HASH:=)$(eval MIRROR_HASH:=)
  $(eval $(Download/$(1)))
  $(call kavro_show,DOWNLOAD_$(1)_URL,$(URL))
  $(call kavro_show,DOWNLOAD_$(1)_URL_FILE,$(URL_FILE))
  $(call kavro_show,DOWNLOAD_$(1)_FILE,$(FILE))
  $(call kavro_show,DOWNLOAD_$(1)_HASH,$(HASH))
endef

define BuildPackage
  $(eval $(Package/$(1)))
  $(call kavro_show,PKG_NAME,$(PKG_NAME))
  $(call kavro_show,PKG_VERSION,$(PKG_VERSION))
  $(call kavro_show,PKG_RELEASE,$(PKG_RELEASE))
  $(call kavro_show,PKG_HASH,$(PKG_HASH))
  $(call kavro_show,PKG_SOURCE_URL,$(PKG_SOURCE_URL))
  $(call kavro_show,PKG_BUILD_DEPENDS,$(PKG_BUILD_DEPENDS))
  $(call kavro_show,DEPENDS,$(DEPENDS))
  $(call kavro_show,SECTION,$(SECTION))
  $(call kavro_show,CMAKE_OPTIONS,$(CMAKE_OPTIONS))
  $(call kavro_show,TARGET_CXXFLAGS,$(TARGET_CXXFLAGS))
  $(call kavro_show,CONFFILES,$(Package/$(1)/conffiles))
  $(call kavro_show,INSTALL,$(call Package/$(1)/install,/ROOT))
  $(call kavro_show,PREPARE,$(Build/Prepare))
endef

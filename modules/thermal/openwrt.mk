# openwrt.mk - the OpenWrt package of core.thermal: its menu entry (the feed's Makefile adds what it installs)
define Package/tarnlet-thermal-collector
  $(call Package/tarnlet/Default)
  TITLE:=tarnlet collector of the node's temperatures (core.thermal)
  DEPENDS:=+tarnlet-agent
endef

define Package/tarnlet-thermal-collector/description
  Reports the temperature of every thermal zone and of every hardware monitor sensor (SoC,
  radio chips, SFP cages, drives).
endef

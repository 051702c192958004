/* Build-time configuration of libuci, installed next to uci.h */
#ifndef __UCI_CONFIG_H
#define __UCI_CONFIG_H

/* Define UCI_DEBUG_TYPECAST before including uci.h to get type-checked
 * uci_to_package/uci_to_section/uci_to_option conversions. */
#undef UCI_DEBUG
#undef UCI_PLUGIN_SUPPORT

#endif

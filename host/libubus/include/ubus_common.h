/* ubus_common.h - constants shared by the bus daemon and its client library */
#ifndef __UBUS_COMMON_H
#define __UBUS_COMMON_H

#define UBUS_SIGNATURE_METHOD	(BLOBMSG_TYPE_LAST + 1)
#define UBUS_SIGNATURE_END	(BLOBMSG_TYPE_LAST + 2)

#endif

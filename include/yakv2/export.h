/* SPDX-License-Identifier: MIT */
/* Export markers for the public interface of libyakv2. Each marker puts
   the names it declares into one version node of the library:
   YAKV2_EXPORT into YAKV2_1, YAKV2_EXPORT_1_1 into YAKV2_1.1,
   YAKV2_EXPORT_1_2 into YAKV2_1.2. */
#ifndef YAKV2_EXPORT_H
#define YAKV2_EXPORT_H

#if defined(YAKV2_BUILDING) && defined(__GNUC__)
#define YAKV2_EXPORT __attribute__((visibility("default")))
#define YAKV2_EXPORT_1_1 __attribute__((visibility("default")))
#define YAKV2_EXPORT_1_2 __attribute__((visibility("default")))
#else
#define YAKV2_EXPORT
#define YAKV2_EXPORT_1_1
#define YAKV2_EXPORT_1_2
#endif

#endif /* YAKV2_EXPORT_H */

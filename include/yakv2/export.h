/* Export marker for the public interface of libyakv2. */
#ifndef YAKV2_EXPORT_H
#define YAKV2_EXPORT_H

#if defined(YAKV2_BUILDING) && defined(__GNUC__)
#define YAKV2_EXPORT __attribute__((visibility("default")))
#else
#define YAKV2_EXPORT
#endif

#endif /* YAKV2_EXPORT_H */

/* SPDX-License-Identifier: MIT */
/* The checksum placeholder shared by the YAK and LUX wire formats. */
#ifndef YAKV2_CHECKSUM_H
#define YAKV2_CHECKSUM_H

/*
 * While a packet's CRC-32 is computed, its checksum field holds this value,
 * stored least significant byte first (on the wire: 32 4b 41 59). Both ends
 * of a conversation must use the same value; it is the ASCII text "YAK2"
 * read as a big-endian number.
 */
#define CHECKSUM_PLACEHOLDER 0x59414B32u

#endif /* YAKV2_CHECKSUM_H */

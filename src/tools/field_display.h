// field_display writes the value of a chip register item as chipfield shows
// it: its bytes, or its sub-fields of equal size, in hexadecimal rows.
//
// Each function writes to standard output in the stream's current number
// base and fill (chipfield sets upper-case hexadecimal with fill '0'). Every
// row begins with a line break; with the label flag the first row carries
// the register address ("6100:") and the following ones are indented to
// match. Item data is held least significant byte first.
#ifndef ORVAN4_FIELD_DISPLAY_H
#define ORVAN4_FIELD_DISPLAY_H

#include <cstdint>

// count bytes, 32 a row, the most significant first when msbFirst is set.
void display_bytes(const uint8_t* data, int count, int address, bool label,
                   bool msbFirst);

// The sub-fields of `size` bits (1 to 64) of a `bits`-bit item, from
// sub-field `index` (0 or more) on: that one only when stride is 0, else all up to the
// item's end. They are collected first and written the highest-numbered
// first when msbFirst is set; rows hold 8, 16 or 32 of them by their size.
void display_fields(const uint8_t* data, int bits, int address, bool label,
                    int size, int index, int stride, bool msbFirst);

// The same sub-fields written one by one as they are taken, lowest first,
// after the text "(LSField first)"; rows hold 16 or 32 of them.
void display_fields_lsb(const uint8_t* data, int bits, int address,
                        bool label, int size, int index, int stride);

#endif  // ORVAN4_FIELD_DISPLAY_H

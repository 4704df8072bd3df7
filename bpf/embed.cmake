# Writes the bytes of file IN as a C array into OUT.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" body "${body}")
file(WRITE ${OUT}.tmp
  "/* Generated from bpf_secgroup.o; do not edit. */\n"
  "#include <stddef.h>\n"
  "#include \"bpf_secgroup_object.h\"\n"
  "__attribute__((aligned(8))) const unsigned char vantrel_bpf_secgroup_object[${size}] = {\n${body}};\n"
  "const size_t vantrel_bpf_secgroup_object_size = ${size};\n")
file(RENAME ${OUT}.tmp ${OUT})

#ifndef VANTREL_BPF_SECGROUP_OBJECT_H
#define VANTREL_BPF_SECGROUP_OBJECT_H
/* The compiled security-group classifier (an ELF relocatable object with
 * BTF), embedded by the build. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const unsigned char vantrel_bpf_secgroup_object[];
extern const size_t vantrel_bpf_secgroup_object_size;

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_BPF_SECGROUP_OBJECT_H */

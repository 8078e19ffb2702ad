/* An independent reader for the host's recordings: opens a file with EDFlib
   and prints its header, annotations and samples as tab-separated lines.
     brx_edf_dump FILE [SAMPLES]   SAMPLES per signal (default all) */
#include <edflib.h>
#include <stdio.h>
#include <stdlib.h>

/* Prints the header line, one line per signal, the annotations and then the samples, all from the
   single header struct that EDFlib fills when it opens the file. A wrong call exits with 2, any
   other failure with 1. Open and read failures print an "error" row to standard output, where the
   caller already reads the rows. */
int main(int argc, char **argv) {
  struct edf_hdr_struct *h;
  long long limit = -1;
  int i;
  if (argc < 2) {
    fprintf(stderr, "usage: brx_edf_dump FILE [SAMPLES]\n");
    return 2;
  }
  /* Text that is no number becomes 0 and prints empty sample lists; a negative number means no
     limit. */
  if (argc > 2) limit = atoll(argv[2]);
  h = (struct edf_hdr_struct *)calloc(1, sizeof *h);
  if (!h) return 1;
  if (edfopen_file_readonly(argv[1], h, EDFLIB_READ_ALL_ANNOTATIONS) != 0) {
    /* After a failed open, EDFlib leaves its error code in filetype. */
    printf("error\t%d\n", h->filetype);
    return 1;
  }
  printf("file\ttype=%d\tsignals=%d\trecords=%lld\trecord_duration=%lld\tstart=%04d-%02d-%02d %02d:%02d:%02d"
         "\tequipment=%s\tannotations=%lld\n",
         h->filetype, h->edfsignals, h->datarecords_in_file, h->datarecord_duration, h->startdate_year,
         h->startdate_month, h->startdate_day, h->starttime_hour, h->starttime_minute, h->starttime_second,
         h->equipment, h->annotations_in_file);
  for (i = 0; i < h->edfsignals; ++i) {
    const struct edf_param_struct *s = &h->signalparam[i];
    printf("signal\t%d\tlabel=%s\tdim=%s\tphysmin=%g\tphysmax=%g\tdigmin=%d\tdigmax=%d\tper_record=%d\tsamples=%lld\n", i,
           s->label, s->physdimension, s->phys_min, s->phys_max, s->dig_min, s->dig_max, s->smp_in_datarecord,
           s->smp_in_file);
  }
  for (i = 0; i < h->annotations_in_file; ++i) {
    struct edf_annotation_struct a;
    /* EDFlib gives onsets in units of 100 ns. */
    if (edf_get_annotation(h->handle, i, &a) == 0) printf("annotation\t%lld\t%s\n", a.onset, a.annotation);
  }
  for (i = 0; i < h->edfsignals; ++i) {
    long long n = h->signalparam[i].smp_in_file, k;
    double *buf;
    if (limit >= 0 && limit < n) n = limit;
    /* malloc(0) may return null, which would look like a failure, so an empty signal still gets
       one element. */
    buf = (double *)malloc((size_t)(n > 0 ? n : 1) * sizeof *buf);
    if (!buf) return 1;
    if (edfread_physical_samples(h->handle, i, (int)n, buf) != n) {
      printf("error\tread signal %d\n", i);
      return 1;
    }
    printf("samples\t%d\t", i);
    /* 17 significant digits bring back the same double. */
    for (k = 0; k < n; ++k) printf("%s%.17g", k ? "," : "", buf[k]);
    printf("\n");
    free(buf);
  }
  edfclose_file(h->handle);
  free(h);
  return 0;
}

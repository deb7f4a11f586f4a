/* Random reads of one core, for the encoding benchmark's comparison: the
 * floats buffer[index[i]] for i < n, summed in eight independent chains so
 * that many reads are in flight at once, as in a gather.
 * bench_encodings.py compiles this file with the system C compiler and
 * calls it through ctypes, one call per thread. */
float random_reads(const float* buffer, const int* index, long n) {
  float acc[8] = {0};
  long i = 0;
  for (; i + 8 <= n; i += 8)
    for (int j = 0; j < 8; ++j) acc[j] += buffer[index[i + j]];
  for (; i < n; ++i) acc[0] += buffer[index[i]];
  float sum = 0.0f;
  for (int j = 0; j < 8; ++j) sum += acc[j];
  return sum;
}

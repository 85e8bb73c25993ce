#pragma once

// Every line tilestitch and tilestitch-mpi print, error, warning and
// progress, as the printf format it is printed with: each text once, so that
// the code and the tests cannot drift apart. The formats are constant arrays,
// which the compilers check against the arguments as they check literals.
// Errors begin "Error: ", warnings "Warning: "; both go to standard error.

#include <cstdarg>
#include <cstdio>
#include <string>

namespace msg {

// Shared by every stage.
constexpr char no_memory[] = "Error: cannot allocate enough memory!\n";

// The command line.
constexpr char not_a_number[] = "Error: the value \"%s\" of %s is not a whole number!\n";
constexpr char out_of_range[] = "Error: the value \"%s\" of %s is out of range (from %d to %d)!\n";
constexpr char overwrite_with_append[] =
    "Error: -O replaces an existing output; -a adds to it: they cannot go together!\n";
constexpr char storage_with_append[] =
    "Error: -%c sets how a new output is stored; the output that -a adds to keeps its "
    "own storage!\n";
constexpr char deflate_with_64bit[] =
    "Error: -d compresses a netCDF-4 output; the 64-bit offset format (-64) cannot be "
    "compressed!\n";
constexpr char chunks_with_64bit[] =
    "Error: -c sets the chunks of a netCDF-4 output; the 64-bit offset format (-64) has "
    "no chunks!\n";
// -V: the version and the date of its last change.
constexpr char version_line[] = "tilestitch version: %s\n";
constexpr char last_updated_line[] = "Last updated: %s\n";
constexpr char bad_deflate_level[] = "Error: the deflate level (-d) must be from 1 to 9, not %d!\n";
constexpr char bad_chunk_bytes[] =
    "Error: the most bytes of a chunk (-c) must be at least 1, not %d!\n";
constexpr char bad_thread_count[] =
    "Error: the number of threads (-j) must be at least 1, not %d!\n";
constexpr char negative_padding[] = "Error: the header padding (-h) cannot be negative!\n";
// -k above the most it takes; it takes that most instead.
constexpr char k_too_high[] = "Warning: k is set to high. Choosing a more sane value of %d.\n";
// -x with -k: the estimate is for k=1.
constexpr char estimate_ignores_k[] =
    "-x is set, so blocking factor will be set to 1. The -k option will be ignored.\n";
// -v: -j asked for more threads than the CPUs the run may use; it uses that many.
constexpr char threads_clamped[] =
    "-j %d asks for more threads than the CPUs this run may use; it uses %d.\n";
constexpr char threads_not_started[] = "Error: cannot start the %d threads of -j! (%s)\n";
// -M -v: the pool, when it starts or grows, and the chunks it holds in flight at most.
constexpr char pool_note[] = "starting %d threads for the chunks, %d chunks in flight at most\n";
constexpr char estimate_only[] =
    "This run will estimate peak memory resident size. No output file will be created.\n";

// The walk over the input set.
// -v: after each block.
constexpr char freeing_block[] = "freeing memory allocated in block\n";
// No input could be joined; -x made no output to remove.
constexpr char nothing_joined[] = "Error: no input file could be joined!\n";
constexpr char nothing_joined_removed[] =
    "Error: no input file could be joined; the output is removed!\n";
// -x: the estimate could not be printed.
constexpr char estimate_not_written[] = "Error: cannot write the estimate to standard output!\n";
// -v 2: a flush point, after this many inputs.
constexpr char write_previous_files[] = "  Write variables from previous %d files\n";
// An input missing from the set, without -f (on standard output).
constexpr char missing_input[] = "ERROR: missing at least %s from the input fileset.  Exiting.\n";
// -v: before each input: how many are left (unknown in a range), then its name.
constexpr char unknown_files_to_go[] = "  n files to go... ";
constexpr char files_to_go[] = "  %d files to go... ";
constexpr char processing_input[] = "processing \"%s\"\n";
constexpr char one_file_to_go[] = "  1 file to go... ";
constexpr char block_number[] = "block = %d\n";
// No input named or found: the two names tried for the first one.
constexpr char no_first_input[] =
    "Error: found neither \"%s\" nor \"%s\" to start the input set!\n";
// -n/-e: no input numbered in the range.
constexpr char empty_range[] = "Warning: No input file found in range.\n";

// The output file: create, open for appending, write, close.
constexpr char append_open_failed[] =
    "Error: cannot open the output netCDF file for appending! (%s)\n";
// The output's name.
constexpr char output_exists[] =
    "Error: output file %s seems to exist already! (-O overwrites it)\n";
constexpr char create_failed[] = "Error: cannot create the output netCDF file! (%s)\n";
// -O: the new output is written under a temporary name beside the old one
// (the temporary name, the output's name, the reason).
constexpr char temporary_create_failed[] =
    "Error: cannot create %s, the new output that -O renames over %s! (%s)\n";
constexpr char replace_failed[] = "Error: cannot rename %s over %s! (%s)\n";
constexpr char close_failed[] = "Error: cannot close the output netCDF file! (%s)\n";
// Interrupted by a signal (its number, its name), then what became of the
// output: one of the three below, or nothing when there was no output yet.
constexpr char interrupted[] = "Error: interrupted by signal %d (%s)%s.\n";
constexpr char interrupted_output_removed[] = "; the output was removed";
// -O, over an existing output.
constexpr char interrupted_output_not_replaced[] =
    "; the new output was removed and the old one left as it was";
constexpr char interrupted_output_kept[] = "; the output was kept and may be incomplete";
// -a, while the tiles' records were still being compared with the output's.
constexpr char interrupted_output_unchanged[] = "; the output was left as it was";
// The name of the signal in interrupted and interrupted_after_output: of the
// four that end a run, or of any other.
constexpr char signal_hangup[] = "Hangup";
constexpr char signal_interrupt[] = "Interrupt";
constexpr char signal_terminated[] = "Terminated";
// Open MPI's mpirun sends it ahead of the SIGTERM that ends the job.
constexpr char signal_continued[] = "Continued: mpirun is ending the job";
constexpr char signal_other[] = "a signal";
constexpr char output_incomplete[] = "Warning: output file may be incomplete!\n";
// -O: the run failed; the new output is removed, the old one kept.
constexpr char new_output_incomplete[] =
    "Warning: the new output may be incomplete: it is removed and the old one left as it was!\n";
// -W and the count of warnings told.
constexpr char warnings_made_errors[] =
    "Error: -W makes the %d warnings about the inputs errors!\n";
// -r -v: each input removed.
constexpr char removing_input[] = "Removing \"%s\"\n";
constexpr char write_failed[] = "Error: cannot write variable \"%s\"'s values! (%s)\n";
// -d -v: how each variable of a new compressed netCDF-4 output is written.
constexpr char chunks_encoded_note[] = "variable \"%s\": chunks compressed on %d threads\n";
constexpr char chunks_through_library_note[] =
    "variable \"%s\": chunks compressed by the library\n";

// Reading an input file.
// An input, or -a's output: its counts, then the most there can be.
constexpr char too_many_dimensions_or_variables[] =
    "Error: \"%s\" has %d dimensions and %d variables; at most %d and %d can be joined!\n";
// An input without "NumFilesInSet": as an error, or as a warning.
constexpr char set_size_missing[] =
    "Error: missing the \"NumFilesInSet\" global attribute! (\"%s\")\n";
constexpr char set_size_missing_warning[] =
    "Warning: missing the \"NumFilesInSet\" global attribute. (\"%s\")\n";
constexpr char set_size_not_int[] =
    "Error: the \"NumFilesInSet\" global attribute of \"%s\" must be one integer of the "
    "int range!\n";
// A later input counts the set otherwise than the first.
constexpr char set_size_disagrees[] =
    "Warning: \"%s\" says the set has %d files (\"NumFilesInSet\"), the first input %d.\n";
constexpr char decomposition_not_four[] =
    "Error: the \"domain_decomposition\" attribute of variable \"%s\" in \"%s\" must be "
    "four integers!\n";
// The values of "domain_decomposition", then why they cannot be (one of the
// five texts above it).
constexpr char decomposition_outside_domain[] = "puts its %ld elements outside the full domain";
constexpr char decomposition_full_before_first[] = "ends the full domain before its first index";
constexpr char decomposition_starts_before_full[] = "starts its piece before the full domain";
constexpr char decomposition_ends_before_start[] = "ends its piece before its first index";
constexpr char decomposition_ends_past_full[] = "ends its piece past the full domain";
constexpr char decomposition_wrong[] =
    "Error: the \"domain_decomposition\" attribute of variable \"%s\" in \"%s\" (%lld, "
    "%lld, %lld, %lld) %s!\n";
constexpr char decomposition_splits_records[] =
    "Error: the \"domain_decomposition\" attribute of variable \"%s\" in \"%s\" (%lld, "
    "%lld, %lld, %lld) splits the record dimension, which cannot be decomposed!\n";
// A piece longer or shorter than the dimension it lies in: placed as the
// dimension says.
constexpr char piece_length_differs[] =
    "Warning: \"%s\" says its piece of dimension \"%s\" has %lld elements "
    "(\"domain_decomposition\"), but the dimension has %ld; the piece is placed from "
    "element %ld with %ld.\n";
constexpr char groups_held[] =
    "Error: \"%s\" holds %d groups; only files without groups can be joined!\n";
constexpr char many_unlimited_dimensions[] =
    "Error: \"%s\" has %d unlimited dimensions; only one, the record dimension, can be "
    "joined!\n";
constexpr char dimension_unreadable[] = "Error: cannot read dimension #%d's metadata! (\"%s\")\n";
constexpr char too_many_records_claimed[] =
    "Error: input file \"%s\" is damaged: it claims %llu records; at most %d can be "
    "joined!\n";
constexpr char file_metadata_unreadable[] = "Error: cannot read the file's metadata! (\"%s\")\n";
constexpr char dimension_name_too_long[] =
    "Error: the name of dimension #%d in \"%s\" is longer than %d characters!\n";
constexpr char variable_unreadable[] = "Error: cannot read variable #%d's metadata! (\"%s\")\n";
constexpr char variable_name_too_long[] =
    "Error: variable #%d in \"%s\" has a name longer than %d characters or more than %d "
    "dimensions!\n";
constexpr char variable_type_unjoinable[] =
    "Error: variable \"%s\" in \"%s\" is of %s type; only numbers and characters can be "
    "joined!\n";
// What variable_type_unjoinable says of the type.
constexpr char string_type[] = "the string";
constexpr char user_defined_type[] = "a user-defined";
constexpr char values_unreadable[] = "Error: cannot read variable \"%s\"'s values! (\"%s\": %s)\n";
constexpr char record_differs[] =
    "Error: record %lld of \"%s\" is %s in \"%s\" but %s in \"%s\"; every tile of a set "
    "holds the same records!\n";
constexpr char input_damaged[] = "Error: input file \"%s\" is damaged: %s!\n";
// Why a tile's header shows it damaged (the %s of input_damaged).
constexpr char header_ends_early[] = "it ends inside its header";
constexpr char header_unreadable[] = "it cannot be read";
constexpr char header_out_of_order[] = "its header is out of order";
// A list longer than the rest of the file can hold: its count, then what it
// lists (one of the five after it).
constexpr char header_claims[] = "it claims %llu %s";
constexpr char listed_dimensions[] = "dimensions";
constexpr char listed_attributes[] = "attributes";
constexpr char listed_attribute_values[] = "attribute values";
constexpr char listed_variables[] = "variables";
constexpr char listed_variable_dimensions[] = "dimensions of a variable";
constexpr char header_name_too_long[] = "a name of %llu characters; at most %d are allowed";
constexpr char header_attribute_type_unknown[] = "an attribute of unknown type %llu";
constexpr char header_dimension_unknown[] =
    "a variable names dimension #%llu, which does not exist";
constexpr char header_variable_type_unknown[] = "a variable of unknown type %llu";
constexpr char header_variables_too_large[] = "its variables are larger than any file can be";
// A file shorter than its data: its size, what places the data (one of the
// two after it), and the byte the data reach (or the text after those).
constexpr char cut_off[] =
    "it is %llu bytes long, but %s places data up to byte %s: it may have been cut off";
constexpr char placed_by_header[] = "its header";
constexpr char placed_by_superblock[] = "its HDF5 superblock";
constexpr char beyond_any_size[] = "beyond any size";
constexpr char input_not_opened[] = "Error: cannot open input file \"%s\" (%s)\n";
constexpr char not_regular_file[] = "not a regular file";  // why input_not_opened
// -M: the memory a record of an input takes.
constexpr char record_memory_note[] = "  mem alloc for r=%d, infile=%s is %lu KB\n";
// -a: a tile of other records than those in the output.
constexpr char record_differs_from_output[] =
    "Error: record %ld of \"%s\" is %s in \"%s\" but %s in the output; -a adds tiles to "
    "the same records of the output!\n";

// Defining the output.
// What cannot be copied ("the global attribute ..." or "attribute ... of
// variable ..."), and why.
constexpr char attribute_not_copied[] = "Error: cannot copy %s into the output! (%s)\n";
constexpr char global_attribute_named[] = "the global attribute \"%s\"";
constexpr char attribute_named[] = "attribute \"%s\" of variable \"%s\"";
constexpr char attribute_values_inexact[] =
    "its values do not all fit a type of the output format exactly";
constexpr char attribute_type_user_defined[] =
    "its type is user-defined, which the output format cannot hold";
// An attribute of a user-defined type: its type, and what the library said.
constexpr char user_type_not_defined[] = "cannot define its type \"%s\" in the output: %s";
constexpr char user_type_unreadable[] = "cannot read its type: %s";
// -v: an attribute of strings, or of a type the output lacks.
constexpr char strings_joined_note[] =
    "    Note: %s holds %d strings; the output holds them as one text, joined by "
    "newlines.\n";
constexpr char type_replaced_note[] =
    "    Note: %s is of type %s, which the output format lacks; the output holds the "
    "same values as %s.\n";
constexpr char variable_not_definable[] =
    "Error: cannot define variable \"%s\" in the output file: the output format cannot "
    "hold its type or its dimensions!\n";
// -m: "missing_value" or "_FillValue", the variable, and what the holes get
// (one of the two after it).
constexpr char fill_value_unusable[] =
    "Warning: the \"%s\" of variable \"%s\" cannot be read as one value of the "
    "variable's type; its holes will hold %s.\n";
constexpr char holes_get_fill_value[] = "its \"_FillValue\"";
constexpr char holes_get_zero[] = "0";
constexpr char creating_output[] = "    Creating output \"%s\"\n";
constexpr char dimension_not_definable[] =
    "Error: cannot define dimension \"%s\" in the output file!\n";
constexpr char filename_attribute_failed[] =
    "Error: cannot write the global attribute \"filename\"! (%s)\n";
constexpr char header_write_failed[] = "Error: cannot write the header of the output file! (%s)\n";
constexpr char storage_not_set[] =
    "Error: cannot set the storage of variable \"%s\" in the output file! (%s)\n";

// An input (or -a's output) against the output's shape.
// Why a variable does not match the output (the %s of variable_mismatch).
constexpr char shape_type_differs[] = "it is of type %s, the output's of type %s";
constexpr char shape_rank_differs[] = "it has %d dimensions, the output's %zu";
constexpr char shape_dimension_differs[] = "its dimension %d is \"%s\", the output's \"%s\"";
// The dimension, then what it is in the input and in the output.
constexpr char shape_record_dimension_differs[] =
    "its dimension \"%s\" is %s, in the output it is %s";
constexpr char is_record_dimension[] = "the record dimension";
constexpr char is_not_record_dimension[] = "not the record dimension";
// The dimension, one of the two after it, its length and the output's.
constexpr char shape_length_differs[] = "its dimension \"%s\" %s %ld elements, the output's %ld";
constexpr char length_of_full_domain[] = "spans a full domain of";
constexpr char length_of_dimension[] = "has";
// What the variable is in this input and in the first.
constexpr char shape_decomposition_differs[] = "it is %s here but %s in the first input file";
constexpr char is_decomposed[] = "decomposed";
constexpr char is_not_decomposed[] = "not decomposed";
// What the output's (or the first input's) is where the input's differs.
constexpr char is_not[] = "not";
constexpr char output_metadata_unreadable[] =
    "Error: cannot read the output file's metadata! (\"%s\": %s)\n";
constexpr char variable_not_in_output[] =
    "Error: variable \"%s\" of \"%s\" is not in the output!\n";
constexpr char variable_mismatch[] =
    "Error: variable \"%s\" of \"%s\" does not match the output: %s!\n";
constexpr char decomposed_variable_missing[] =
    "Error: \"%s\" has no variable \"%s\", which the output's tiles decompose!\n";
constexpr char output_variable_missing[] = "Error: \"%s\" has no variable \"%s\" of the output!\n";

// Records and blocks.
constexpr char records_uncountable[] =
    "Error: the record dimension \"%s\" holds more records than can be counted!\n";
// -k above the records: k is cut to them; then -v's note of the blocking.
constexpr char k_above_records[] =
    "blocking factor (k) > total records (%d). Setting blocking factor to %d.\n";
constexpr char blocking_note[] = "blocking factor=%d, num. blocks=%d, num. records=%d\n";
constexpr char records_differ_named[] =
    "Error: different number of records than the first input file! (\"%s\" holds %d, the "
    "first input %d)\n";
constexpr char records_differ[] = "Error: different number of records than the first input file!\n";
// -v or -M: the pointers into the slot table; then their failed allocation.
constexpr char pointer_array_note[] =
    "allocating a buffer of %d bytes for the multi-dimensional pointer array\n";
constexpr char pointer_array_not_allocated[] = "Could not allocate a memory of size %lu bytes\n";

// Reading, assembling and writing the variables.
// A variable whose assembled record has other lengths than the output's.
constexpr char assembled_mismatch[] =
    "Error: variable \"%s\" does not match the full domain it was assembled in!\n";
// -v 2: what each variable is read, assembled and written as.
constexpr char lengths_note[] = "      imax=%d  jmax=%d  kmax=%d  lmax=%d\n";
constexpr char full_lengths_note[] = "      imaxfull=%d  jmaxfull=%d  kmaxfull=%d  lmaxfull=%d\n";
constexpr char offsets_note[] = "      ioffset=%d  joffset=%d  koffset=%d  loffset=%d\n";
constexpr char allocating_full_domain[] =
    "      allocating %lld bytes for full domain of variable %s\n";
constexpr char output_values_unreadable[] =
    "Error: cannot read variable \"%s\"'s values from the output! (%s)\n";
constexpr char full_domain_mismatch[] =
    "Error: variable \"%s\" does not match the full domain it is joined into! (\"%s\")\n";
constexpr char full_domain_not_allocated[] =
    "Error: cannot allocate %lld bytes for entire variable \"%s\"'s values!\n";
constexpr char writing_to_memory[] = "      writing %lld bytes to memory\n";
constexpr char start_copying[] = "      start copying %s\n";
constexpr char end_copying[] = "      end copying %s\n";
// Points no tile covers (without -m), and -v's note of them (with what they
// keep).
constexpr char holes_warning[] =
    "Warning: variable \"%s\" has %lld of its %lld points in no input file; they hold 0 "
    "(-m fills them with a \"missing_value\" or \"_FillValue\" the variable has).\n";
constexpr char holes_note[] =
    "  variable \"%s\" has %lld of its %lld points in no input file; they keep %s\n";
constexpr char holes_keep_output[] = "the output's values";
constexpr char holes_keep_missing[] = "the missing value";
// Two tiles overlap with different values: the variable, the two files.
constexpr char overlap_warning[] =
    "Warning: variable \"%s\" gets different values from \"%s\" and \"%s\" where they "
    "overlap; the later file's values are kept.\n";
constexpr char variable_count_note[] = "    nvars=%d\n";
constexpr char variable_number_note[] = "    v=%d (%s)\n";
constexpr char write_dimension_note[] = "      d=%d:  outstart=%ld  count=%ld\n";
constexpr char writing_to_disk[] = "      writing to disk\n";
constexpr char variable_note[] = "    variable = %s\n";
constexpr char read_dimension_note[] = "      dim %d:  instart=%ld  outstart=%ld  count=%ld\n";
constexpr char variable_too_large[] =
    "Error: variable \"%s\" is too large to be joined! (\"%s\")\n";
constexpr char decomposed_not_allocated[] =
    "Error: cannot allocate %lld bytes for decomposed variable \"%s\"'s values! "
    "(\"%s\")\n";
constexpr char writing_to_file[] = "      writing %lld bytes to file\n";

// Memory statistics (-M, -x).
// -M: the resident size, its change and its peak, in kilobytes.
constexpr char memory_line[] = "rss=%lu KB, delta=%ld KB, maxrss=%lu KB\n";
// -x: the estimate, with -v (the first two) or alone.
constexpr char peak_estimate[] = "Estimated peak memory resident size (k=1) : %.1f MB\n";
constexpr char peak_estimate_scaling[] =
    "For estimating RSS for a different value of k, multiply above usage by k.\n";
constexpr char peak_estimate_megabytes[] = "%.0f\n";

// tilestitch-mpi alone.
// The processes' messages cannot be held until they are printed in order.
constexpr char messages_not_kept[] =
    "Error: cannot keep the messages of the processes in memory!\n";
constexpr char compressed_append_refused[] =
    "Error: tilestitch-mpi cannot append to a compressed output (-a); tilestitch -a "
    "can!\n";
// The output was opened by some processes and not by others.
constexpr char opened_by_some_only[] = "Error: the output was opened by some processes only!\n";
// A netCDF-4 output's file system lacks the room for what comes (the library
// cannot take a write that fails there).
constexpr char no_room[] =
    "Error: the file system of the output \"%s\" has %lld bytes free, but the join needs "
    "%lld more!\n";
// Tiles staged for each process: one of block 0's inputs is not the same
// size for all (a copy that did not finish), and none can tell which is it.
constexpr char input_sizes_differ[] =
    "Error: the processes find input file \"%s\" at different sizes (%lld and %lld bytes); "
    "each must read the same tiles!\n";
// -r: a signal arrived once the output was complete: the inputs are kept.
constexpr char interrupted_after_output[] =
    "Error: interrupted by signal %d (%s) once the output was complete; the inputs were "
    "not removed.\n";
// -O: the new output, complete, does not replace the old one.
constexpr char interrupted_after_new_output[] =
    "Error: interrupted by signal %d (%s) once the new output was complete; it was removed, "
    "and the old output and the inputs were left as they were.\n";

// The progress line (-p, -q): where the run stands, then what it has done
// (the parts after ": ", joined by ", "), and the summary left in its place
// when the output is joined.
constexpr char progress_block[] = "block %d/%d";
constexpr char progress_block_unknown[] = "block %d";
constexpr char progress_files[] = ", file %d/%d";
constexpr char progress_files_unknown[] = ", file %d";
constexpr char progress_read[] = "%s read";
constexpr char progress_written[] = "%s written";
constexpr char progress_rate[] = "%s/s";
constexpr char progress_left[] = "%s left";
constexpr char progress_summary[] = "%zu %s joined in %s (%s read, %s written, %s/s)\n";

// The usage text of --help and of a command line that cannot be read (on
// standard output): the version, the most -k takes (twice) and the default
// of -c. Its rows are what users and scripts read the options from.
constexpr char usage[] =
    "tilestitch %s - (written by Stitchwright)\n"
    "\n"
    "Usage:  tilestitch [-v] [-V] [-M] [-a] [-r] [-n #] [-k #] [-e #] [-h #] [-64] [-n4] [-m]\n"
    "                     output.nc [input ...]\n"
    "\n"
    "  -v    Print some progress information.\n"
    "  -V    Print version information.\n"
    "  -M    Print memory usage statistics.\n"
    "  -f    Force combine to happen even if input files are missing.\n"
    "  -a    Append to an existing netCDF file (not heavily tested...).\n"
    "  -r    Remove the \".####\" decomposed files after a successful run.\n"
    "  -n #  Input filename extensions start with number #### instead of 0000.\n"
    "  -k #  Blocking factor. k records are read from an input file at a time.\n"
    "        Valid values are between 0 and %d. For a given input, the maximum\n"
    "        permissible value for k is min(total number of records, %d).\n"
    "        Setting k to zero will set the blocking factor to this maximum\n"
    "        permissible value. Setting k to a value higher than this value,\n"
    "        will make the system implictly set k to the highest permissible value.\n"
    "        A value of 1 for k disables blocking. This is the default behavior.\n"
    "        Blocking often improves performance, but increases the peak memory\n"
    "        footprint (by the blocking factor). Beware of running out of\n"
    "        available physical memory and causing swapping to disk due to\n"
    "        large blocking factors and/or large input datasets.\n"
    "        A value of 10 for k has worked well on many input datasets.\n"
    "        See -x for estimating memory usage for a given input set.\n"
    "  -e #  Ending number #### of a specified range of input filename extensions.\n"
    "        Files within the range do not have to be consecutively numbered.\n"
    "  -h #  Add a specified number of bytes of padding at the end of the header.\n"
    "  -64   Create netCDF output files with the 64-bit offset format.\n"
    "  -n4   Create netCDF output files in NETCDF4_CLASSIC mode (no v4 enhanced features).\n"
    "  -m    Initialize output variables with a \"missing_value\" from the variables\n"
    "        of the first input file instead of the default 0 value.\n"
    "  -x    Print an estimate for peak memory resident size in (MB) and exit.\n"
    "        No output file will be created. Setting -x automatically sets\n"
    "        the blocking factor (-k) to 1. Any value set for -k on the\n"
    "        command-line will be ignored. To estimate memory usage for a\n"
    "        a different blocking factor, simply multiply the estimate by k.\n"
    "  -W    Treat the warnings about the inputs (points that no input covers,\n"
    "        overlapping tiles with different values, disagreeing \"NumFilesInSet\")\n"
    "        as errors: the run then ends with status 1 and no input is removed.\n"
    "  -nc4  Create netCDF output files in NETCDF4 mode (the full netCDF-4 model:\n"
    "        64-bit and unsigned integer variables, attributes of every type).\n"
    "  -d #  Compress every variable with dimensions with deflate level # (1 to 9)\n"
    "        and the shuffle filter. Implies -n4 unless -nc4 is given; not with -64\n"
    "        nor -a.\n"
    "  -c #  The most bytes of a chunk of a netCDF-4 output (default %lld); as -d,\n"
    "        implies -n4. A chunk holds one record, cut along the slowest dimensions\n"
    "        (records of less than 4096 bytes share chunks).\n"
    "  -j #  The threads that compress and decompress the chunks of netCDF-4 files\n"
    "        (at least 1; by default, and at most, the CPUs this run may use).\n"
    "  -m    also: a variable without \"missing_value\" takes its \"_FillValue\".\n"
    "  -O    Overwrite an existing output: the new one is written beside it under\n"
    "        a temporary name and renamed over it once complete; a failed run\n"
    "        leaves the old output as it was. Not with -a.\n"
    "  -p    Show the progress line, which a run draws on a terminal without -v,\n"
    "        also off a terminal (as a line every second) and with -v.\n"
    "  -q    Show no progress line.\n"
    "\n"
    "tilestitch joins together an arbitrary number of netCDF input files, each\n"
    "containing parts of a decomposed domain, into a unified netCDF output file.\n"
    "An output file must be specified and it is assumed to be the first filename\n"
    "argument.  If the output file already exists, then it will not be modified\n"
    "unless the option is chosen to append to it.  If no input files are specified\n"
    "then their names will be based on the name of the output file plus the default\n"
    "numeric extension \".0000\", which will increment by 1.  There is an option for\n"
    "starting the filename extensions with an arbitrary number instead of 0.  There\n"
    "is an option for specifying an end to the range of filename extension numbers;\n"
    "files within the range do not have to be consecutively numbered.  If input\n"
    "files are specified then names will be used verbatim.\n"
    "\n"
    "A value of 0 is returned if execution completed successfully; a value of 1\n"
    "otherwise.\n";

/// A message's text with its arguments filled in, as printf would print it
/// (for a line told later, or one the tests expect).
[[gnu::format(printf, 1, 2)]] inline std::string formatted(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

}  // namespace msg

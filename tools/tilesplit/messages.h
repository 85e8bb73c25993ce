/*
 * Keeps the wording of tilesplit's output in one namespace of constexpr formats. Callers fill them
 * through msg::formatted or std::fprintf, so the arguments must agree with the conversions in
 * number, order and type, and changing a %s, %zu, %d or %lu means changing the callers too. The
 * texts nest: nc_check puts what failed into library_failed, the result travels in a split_error,
 * and main prints it inside `error`. Command-line errors reach `error` through parse_result
 * instead. The inner texts therefore carry no prefix and no newline of their own.
 */
#pragma once

// Every line tilesplit prints, as the printf format it is printed with (the
// usage text as it is), so that its code and its tests cannot drift apart.
// tilesplit shares none of tilestitch's texts (common/messages.h): it is a
// tool of its own, whose errors begin "tilesplit: error: ". A name of a
// file, a dimension, a variable or an attribute stands in double quotes.

namespace split_msg {

// Standard error: an error (the reason below that ended the run), and with
// --verbose each tile written or left out, with its pieces.
constexpr char error[] = "tilesplit: error: %s\n";
// The second %s takes the list of pieces, built from piece_range and piece_separator. Being a
// whole line, this text has its own prefix and newline.
constexpr char wrote_tile[] = "tilesplit: wrote %s (%s)\n";
// "Only missing values" speaks of the deciding variables: coordinate variables and those without a
// split dimension are not looked at by tile_is_empty.
constexpr char left_out_tile[] = "tilesplit: left out %s (%s): only missing values\n";
// A tile's pieces: "lon 1-4, lat 6-10", counted from 1.
constexpr char piece_range[] = "%s %zu-%zu";
constexpr char piece_separator[] = ", ";

// --version, and the usage text of --help.
constexpr char version_line[] = "tilesplit (tilestitch) %s\n";
// A raw string, so line breaks and the backslash in the last example are printed as typed, and a
// closing parenthesis followed by a double quote would end it early. print_usage writes it with
// fputs, so a percent sign needs no doubling. Its defaults and limits are stated again in
// options.h and options.cc (width 4, buffer 4194304 = 4 << 20, deflate 1 to 9) and have to change
// together.
constexpr char usage[] = R"(NAME
    tilesplit - cut a netCDF file into a domain-decomposed set of tiles

SYNOPSIS
    tilesplit --split DIM=N [--split DIM=N]... [OPTION]... INPUT OUTBASE

DESCRIPTION
    tilesplit cuts INPUT into the tiles OUTBASE.0000, OUTBASE.0001, ..., a
    decomposed set that tilestitch joins back into one file.

    Each --split DIM=N cuts the dimension DIM into N contiguous pieces whose
    lengths differ by at most one; the first pieces get the extra elements.
    Several --split options make a tiling with as many tiles as the product of
    their counts. Tiles are numbered with the piece of the FIRST --split
    dimension varying fastest: with --split lon=3 --split lat=2, tiles 0, 1
    and 2 hold lon pieces 1, 2 and 3 of lat piece 1, and tiles 3, 4 and 5 the
    same lon pieces of lat piece 2.

    Every tile has the dimensions of INPUT (split ones at the length of their
    piece, the record dimension unlimited with every record), the variables of
    INPUT in the same order with all their attributes, and every global
    attribute. Each variable holds its part of the tile unconverted; a variable
    without a split dimension is copied whole into every tile. tilesplit adds
    the global attribute NumFilesInSet (int: the number of tiles of the tiling)
    and, on the coordinate variable of every split dimension, the attribute
    domain_decomposition (four ints: 1, the full length, and the first and the
    last index of the tile's piece, counted from 1). An attribute of either
    name that INPUT already has is replaced where it stands.

    A split dimension needs a coordinate variable (a variable named like the
    dimension), and the record dimension cannot be split. INPUT may be any
    netCDF file without groups whose variables have classic types and that has
    at most one unlimited dimension.

    Existing files are never overwritten without --force. When a run fails,
    every tile it created is removed.

OPTIONS
    --split DIM=N
        Cut dimension DIM into N pieces, 1 <= N <= the length of DIM. At least
        one is required; each dimension may be split once.

    --format classic|64bit|netcdf4-classic
        The format of the tiles. Default: the format of INPUT when it is one
        of these three or netCDF-4 (which gives netCDF-4 tiles in its own
        model), otherwise classic.

    --deflate LEVEL
        Compress every variable of the tiles that has dimensions with deflate
        level LEVEL (1 to 9) and the shuffle filter, in chunks of the
        library's choosing, as models that write compressed output do. The
        tiles are then netCDF-4 files, in the full model when INPUT is in it,
        else in the classic model; --format classic or 64bit cannot be
        compressed and is refused.

    --width 4|6
        Digits in the tile numbers (default 4).

    --start N
        Number of the first tile (default 0). The numbers of all tiles must
        fit in the width.

    --drop-empty
        Leave out every tile in which each variable that has a split dimension
        (coordinate variables aside) holds only its missing_value, or its
        _FillValue when it has no missing_value, as for processors that a
        land mask left idle. A variable with neither attribute counts as data,
        so then no tile is left out. The tiles written keep their numbers,
        and NumFilesInSet stays the size of the full tiling. With --force, a
        file already present under the number of a left-out tile is removed
        once all tiles are written.

    --force
        Overwrite files that already exist under the tile names.

    --buffer-size BYTES
        Read and write at most BYTES bytes of a variable at a time (default
        4194304), though never less than one element.

    --verbose
        Print one line on standard error for each tile written or left out.

    -h, --help
        Print this text on standard output and exit.

    --version
        Print the version on standard output and exit.

EXIT STATUS
    0   the tiles were written.
    1   an error with the input or the tiles: a file that cannot be read or
        written, a dimension that is missing, too short, the record dimension
        or without a coordinate variable, or a tile that already exists.
        Nothing is left of the tiles of this run.
    2   a bad command line: an unknown option, a malformed or out-of-range
        value, a dimension split twice, no --split, tile numbers that do not
        fit the width, or not exactly two operands.

    Every error is one line "tilesplit: error: ..." on standard error.

EXAMPLES
    Cut a global field into 12 x 8 tiles ocean.0000 ... ocean.0095:
        tilesplit --split lon=12 --split lat=8 ocean.nc ocean

    Six-digit numbers from 1, in the 64-bit offset format, leaving out tiles
    that hold only missing values:
        tilesplit --split x=40 --split y=30 --width 6 --start 1 \
                  --format 64bit --drop-empty run.nc run/tile
)";

// The command line.
constexpr char split_not_dim_n[] = "--split wants DIM=N, not \"%s\"";
// Quotes the whole DIM=N. Besides 0 it covers an N that is empty, has trailing characters as in
// "lon=3x", or is too large for a std::size_t.
constexpr char split_pieces_not_number[] = "--split \"%s\": N must be a whole number of at least 1";
constexpr char split_twice[] = "dimension \"%s\" is split twice";
// The names repeat the comparisons in parse_options; a new format has to be added in both places
// and in the usage text.
constexpr char bad_format[] = "--format must be classic, 64bit or netcdf4-classic, not \"%s\"";
// Given for anything but the exact strings "4" and "6", so "04" is refused as well.
constexpr char bad_width[] = "--width must be 4 or 6, not \"%s\"";
// Unlike N and the buffer size, 0 is accepted here. A sign is not: both "-1" and "+1" fail,
// because std::from_chars takes neither for an unsigned number.
constexpr char bad_start[] = "--start must be a whole number, not \"%s\"";
// Any size from 1 passes, even one below an element's size, because slab_walker then goes one
// element at a time.
constexpr char bad_buffer_size[] = "--buffer-size must be a whole number of at least 1, not \"%s\"";
// Level 0 is refused because deflate_level uses 0 to mean that --deflate was not given.
constexpr char bad_deflate[] = "--deflate must be a level from 1 to 9, not \"%s\"";
constexpr char needs_value[] = "\"%s\" needs a value";
// A short option as -x, a long one as given.
constexpr char unknown_short_option[] = "unknown option \"-%c\"";
// Shows the argument as typed, with any value attached to it, as in "--colour=red".
constexpr char unknown_option[] = "unknown option \"%s\"";
// The number is what remains after the options, so a lone INPUT gives "got 1 operands".
constexpr char operand_count[] = "want INPUT and OUTBASE, got %d operands (see --help)";
// Has no conversion and is passed on as it stands. The operand count is checked first, so a bare
// command line reports that instead.
constexpr char nothing_to_split[] = "nothing to split: give at least one --split DIM=N";
constexpr char deflate_needs_netcdf4[] =
    "--deflate writes netCDF-4 tiles; the --format given cannot be compressed";
// %lu matches the unsigned long `start`, %d the width. Twelve tiles from 9990 end at 10001, which
// needs five digits and does not fit in four.
constexpr char numbers_do_not_fit[] = "the tile numbers from %lu on do not fit in %d digits";

// The input and the splits.
constexpr char has_groups[] = "\"%s\" has groups, which a tile cannot hold";
constexpr char many_unlimited[] =
    "\"%s\" has more than one unlimited dimension, which a tile cannot hold";
// Raised by read_layout for types outside NC_BYTE to NC_DOUBLE, for example NC_STRING or NC_UBYTE.
constexpr char type_not_classic[] =
    "variable \"%s\" has a type that the classic formats cannot hold";
// This and the split errors after it depend on the input, so the run ends with status 1, not with
// 2 as for a malformed --split.
constexpr char no_such_dimension[] = "the input has no dimension \"%s\"";
constexpr char split_record_dimension[] =
    "dimension \"%s\" is the record dimension; it cannot be split";
constexpr char split_without_coordinate[] =
    "dimension \"%s\" has no coordinate variable; it cannot be split";
// The length comes first, then the pieces, both std::size_t: 3 elements cannot make 4 pieces of at
// least one element.
constexpr char too_many_pieces[] =
    "dimension \"%s\" has %zu elements; it cannot be cut into %zu pieces";
constexpr char too_long_to_split[] = "dimension \"%s\" is too long to be split";
constexpr char tile_is_input[] = "the tile name \"%s\" is the input file";
constexpr char tile_exists[] = "\"%s\" already exists; --force overwrites it";
// What failed, then what the system said.
constexpr char not_removed[] = "cannot remove \"%s\": %s";

// A call of the library that failed (what failed, then what the library
// said): the texts of what failed.
constexpr char library_failed[] = "%s: %s";
// Says what failed but not why; nc_check adds a colon and the library's reason, as in: cannot open
// "a.nc": No such file or directory.
constexpr char input_not_opened[] = "cannot open \"%s\"";
// Shared by the inquiries of read_layout, which formats it once and hands it to each nc_check.
constexpr char structure_unreadable[] = "cannot read the structure of \"%s\"";
constexpr char tile_not_created[] = "cannot create \"%s\"";
constexpr char fill_mode_not_set[] = "cannot set the fill mode of \"%s\"";
// The object comes first, then the file. Both are strings, so swapped arguments would compile and
// print the wrong way round; the same goes for the other texts with two names.
constexpr char dimension_not_defined[] = "cannot define dimension \"%s\" in \"%s\"";
constexpr char variable_not_defined[] = "cannot define variable \"%s\" in \"%s\"";
constexpr char variable_not_compressed[] = "cannot compress variable \"%s\" in \"%s\"";
constexpr char definition_not_finished[] = "cannot finish the definition of \"%s\"";
constexpr char tile_not_finished[] = "cannot finish \"%s\"";
// The second name is the input's path, not the tile's, as in tile_is_empty.
constexpr char variable_not_read[] = "cannot read variable \"%s\" of \"%s\"";
constexpr char variable_not_written[] = "cannot write variable \"%s\" to \"%s\"";
// An attribute: of a variable, or of those below.
constexpr char attribute_not_read[] = "cannot read attribute \"%s\" of variable \"%s\"";
constexpr char attribute_not_written[] = "cannot write attribute \"%s\" to \"%s\"";
// The owner of attributes (one of the two after them), and the tile.
constexpr char attribute_name_not_read[] = "cannot read attribute #%d of %s";
// The owner stands without quotes here because attributes_of_variable brings its own: cannot copy
// attribute "units" of variable "lon" to "ocean.0000".
constexpr char attribute_not_copied[] = "cannot copy attribute \"%s\" of %s to \"%s\"";
constexpr char global_attributes[] = "the global attributes";
// A format itself: it must be filled with the variable's name before it can serve as an owner,
// while global_attributes is ready as it is.
constexpr char attributes_of_variable[] = "variable \"%s\"";

}  // namespace split_msg

/*
 * Holds the wording the program prints: banners, counts, verdict lines, reasons, refusals and the
 * help text, as constants with no code of their own. Texts with % conversions are printf formats,
 * so the number, order and types of their conversions are a contract with whoever prints them;
 * %lld takes a long long, and a count of another 64-bit type needs a cast. Some texts carry their
 * own newline or "kelbrin: " prefix and others are fragments of a longer line, so a caller has to
 * match the ending and prefix of the text it uses. Since scripts read these words, rewording one
 * changes the program's interface.
 */
#pragma once

// The program's own texts, exactly as users and their scripts know them.
namespace kelbrin::messages {

// The banner lines bring their own line ends, and the second has two, which puts a blank line
// before the third; printing them with an added newline would change the layout.
inline constexpr const char* banner_line_1 =
    "Kelbrin 2.0.1 (Dec 5 1998) by the Kelbrin authors\n";
inline constexpr const char* banner_line_2 =
    "OS/2 port by the Kelbrin authors, 1999.\n\n";
inline constexpr const char* banner_line_3 =
    "-- Fixs cooked MP3s just like Quorvane and Brimlet.\n";

// Takes one argument, the program's name as the user should type it.
inline constexpr const char* usage_format =
    "There weren't enough commandline parameters given.\nusage: %s infile outfile\n";

// Has no final newline, unlike the usage text above, so whoever prints it must end the line.
inline constexpr const char* missing_input =
    "Whoops! Can't find the input file.  Check the commandline.";

// Breaks between its three lines but not after the last, so the line end is again the caller's.
inline constexpr const char* no_overwrite =
    "At this time, Kelbrin does not allow overwriting.\nTry a different outfile.\n"
    "Next release will have a commandline toggle for this.";

inline constexpr const char* out_of_memory = "kelbrin: out of memory";

// The number is of CR LF pairs that lost their CR, so after a plain repair the output is that many
// bytes shorter than the input: 12 spots in 1000 bytes leave 988.
inline constexpr const char* count_format = "We found and fixed %lld drunk spots.\n";

// Starts with a newline to set it off from the count line with a blank line.
inline constexpr const char* not_cooked_warning =
    "\nHEY!  It looks like this file wasn't cooked in the first place.  You\n"
    "should probably keep the original just in case.  Of course, don't\n"
    "take this warning as gospel.  It could be as cooked as Tamberlow.\n";

// Batch mode (-t): a line per repaired file, a line for the whole run.
inline constexpr const char* file_count_format = "%s: fixed %lld drunk spots.\n";
// The two file counts are int and the total is long long; swapping arguments of different width
// would misread the ones after them.
inline constexpr const char* batch_summary_format =
    "Files repaired: %d, failed: %d; drunk spots in all: %lld.\n";
// repair_job returns output_exists without a message, so the words for that case must come from
// its caller.
inline constexpr const char* batch_output_exists = "already exists; not overwriting it (-f replaces it)";
// Two inputs with the same base name meet here: a/x.mp3 and b/x.mp3 both become DIR/x.mp3. No -f
// is suggested, as replacing would lose a repair made by this same run.
inline constexpr const char* batch_output_repeated = "written already in this run; not overwriting it";

// The guided repair (-g): one line after the count.
// Followed by what the encoder's music CRC says of the audio, if anything.
inline constexpr const char* guided_format =
    "Guided repair: %lld frames made whole; %lld spots decided by the bitstream, %lld guessed";
// Continues guided_format, which stops without a full stop or newline: "...38 spots decided by the
// bitstream, 2 guessed" and then this. When the CRC has nothing to say, the caller must finish the
// line itself.
inline constexpr const char* guided_music_confirms = "; the encoder's music CRC confirms the audio.\n";
// Unlike the plain confirmation this tail has a conversion of its own, so it needs the count of
// frames chosen again as its argument.
inline constexpr const char* guided_music_confirms_after_search_format =
    "; the encoder's music CRC confirms the audio, %lld guessed frames chosen again.\n";
// A match the search found among too many combinations to prove it (exit status 6).
inline constexpr const char* guided_music_matches_after_wide_search_format =
    "; the encoder's music CRC matches the audio with %lld guessed frames chosen again, among too many "
    "combinations to prove them.\n";
inline constexpr const char* guided_music_differs = "; the encoder's music CRC does not confirm the audio.\n";
// Where guesses are left that nothing verified (exit status 6).
inline constexpr const char* guided_unverified_format = "Not verified: %lld spots guessed in %lld frames, at bytes %s.\n";
// Tells of CRs that were put back in the tag by guessing; the text below is for CRs that were not
// put back at all. The help gives exit status 6 to both.
inline constexpr const char* guided_unverified_tag_format = "Not verified: %lld spots guessed in the ID3v2 tag.\n";
inline constexpr const char* guided_not_restored_format =
    "Not restored: %lld lost CRs in tags (a tag too large to hold, or bytes no part of a tag accounts for); "
    "the output lacks them.\n";
// A format despite its name: it takes two long long counts, frames and then CRs, and must not be
// printed as plain text.
inline constexpr const char* guided_not_judged =
    "Guided repair: %lld frames not judged (too many ways to place their CRs for the work allowed); "
    "%lld CRs put back unjudged.\n";
inline constexpr const char* guided_not_mpeg = "Guided repair: not MPEG audio; the output is the plain repair's.\n";
inline constexpr const char* guided_nothing_short =
    "Guided repair: no frame comes up short; the output is the plain repair's.\n";

// In place (-i): a line per file, a line for the whole run.
inline constexpr const char* left_alone_format = "%s: left alone: %s\n";
// The dry run's counterpart of file_count_format, with the same arguments in the same order, so
// one call can serve both.
inline constexpr const char* would_fix_format = "%s: would fix %lld drunk spots.\n";
// The %s touches the number before it, so text passed there must bring its own leading space or
// punctuation, and "" when there is nothing to add. The arguments 3, 2, "", 0, 41 print "Files
// repaired: 3, left alone: 2, failed: 0; drunk spots in all: 41."
inline constexpr const char* in_place_summary_format =
    "Files repaired: %d, left alone: %d%s, failed: %d; drunk spots in all: %lld.\n";
// Keeps the argument list of in_place_summary_format; a conversion added to one has to be added to
// the other if they share a call.
inline constexpr const char* dry_run_summary_format =
    "Files to repair: %d, to leave alone: %d%s, failed: %d; drunk spots to fix: %lld.\n";
// The reasons are fragments without a newline, worded to follow the colon in left_alone_format, as
// in "a.mp3: left alone: not a regular file".
inline constexpr const char* symbolic_link_reason = "symbolic link: repair the file it points to";
inline constexpr const char* dangling_link_reason = "symbolic link: to nothing";
inline constexpr const char* directory_link_reason = "symbolic link: to a directory, not followed";
// A replacement gives only this one name a new file; the other links would go on naming the old
// bytes.
inline constexpr const char* hard_links_reason = "hard links: replacing it would break them (-f replaces it)";
inline constexpr const char* special_file_reason = "not a regular file";
// Already says "left as it is", as does the next text, so putting either into left_alone_format
// would say it twice.
inline constexpr const char* replaced_meanwhile = "replaced while being repaired; left as it is";
inline constexpr const char* changed_while_read = "changed while being read; left as it is";
inline constexpr const char* replaced_since_listed_reason = "replaced since the walk listed it";
inline constexpr const char* other_owner_reason = "owned by another user";
inline constexpr const char* unchanged_reason = "the repair would change nothing";
inline constexpr const char* backup_reason = "a backup kept by -i --backup";
// Added to the whole file name, extension included: song.mp3 is kept as song.mp3.orig. The help
// text and its option list spell out ".orig" separately and must change with it.
inline constexpr const char* default_backup_suffix = ".orig";
inline constexpr const char* target_directory_reason = "the target directory of this run";
inline constexpr const char* walked_already = "met already in this run";

inline constexpr const char* standard_input_name = "standard input";
// With -t an output takes its input's own name, and '-' offers none to take.
inline constexpr const char* standard_input_unnamed =
    "standard input has no name to give its repair in the directory; use 'kelbrin - OUTFILE'";
inline constexpr const char* standard_output_name = "standard output";

// Cooked twice and read from a pipe: the second repair needs a second reading.
inline constexpr const char* cooked_twice_from_pipe =
    "cooked twice: read from a pipe, it can be repaired only once; save it to a file and repair that; nothing written";
// Two cookings turn LF into CR CR LF, and one pass leaves CR LF, so a second is needed. Here the
// first pass's bytes have already gone to standard output, whereas the text above is for a run
// that wrote nothing.
inline constexpr const char* cooked_twice_to_pipe =
    "cooked twice: the repair on standard output is only the first of the two it needs; pass it through kelbrin once more";

// Pipelines: standard output carries the repaired bytes.
inline constexpr const char* terminal_output_refused =
    "kelbrin: standard output is a terminal: not writing repaired data there; redirect it or name an OUTFILE";
// Carries the "kelbrin: " prefix itself but no newline, so a caller that adds the prefix to other
// errors must not add it here.
inline constexpr const char* terminal_input_refused =
    "kelbrin: standard input is a terminal: not reading data to repair from it; redirect it or name an INFILE";

// Takes the program's name four times, once for each usage line; a fifth form needs a fifth
// argument. The whole text is a format, so a literal percent sign in it must be written %%. The
// exit statuses listed at the end are a promise to scripts and have to stay in step with what the
// modes return.
inline constexpr const char* help_format =
    "Usage: %s [OPTION]... INFILE OUTFILE\n"
    "  or:  %s [OPTION]... -t DIR FILE...\n"
    "  or:  %s [-q] --check FILE...\n"
    "  or:  %s [OPTION]... -i FILE...\n"
    "Repair files cooked by a text-mode transfer, which put a CR before every LF:\n"
    "copy INFILE to the new file OUTFILE leaving out the CR of every CR LF pair,\n"
    "and say how many were found. With -t, repair each FILE into DIR. With\n"
    "--check, write nothing: name the damage each FILE has (cooked, cooked\n"
    "carefully, cooked twice, CRs lost, every CR turned into LF, CRs removed,\n"
    "CR NUL turned into CR, cut short, damaged, a line end appended, not sure,\n"
    "not damaged, nothing to repair, text with CR LF line endings), say how\n"
    "sure, and what repairs it. Every repair is judged as the file is read:\n"
    "where its verdict says the repair is wrong for the file, nothing is\n"
    "written, the verdict is told, and the exit status says why.\n"
    "\n"
    "  -c, --check                 report on each FILE; write nothing\n"
    "  -f, --force                 replace an existing output, in one step, once\n"
    "                              the repair has succeeded\n"
    "  -g, --guided                for MPEG audio cooked carefully or that lost its\n"
    "                              CRs: put back the CRs its frames show missing;\n"
    "                              write nothing where no repair makes it whole\n"
    "  -q, --quiet                 print no banners, counts or warnings; errors only\n"
    "  -t, --target-directory=DIR  repair each FILE into DIR under its own name\n"
    "  -i, --in-place              repair each cooked FILE where it is; leave others\n"
    "                              alone (-f: repair it anyway)\n"
    "  -n, --dry-run               with -i, say what would be done; change nothing\n"
    "  -p, --preserve-timestamps   with -i, keep access and modification times\n"
    "      --backup[=SUFFIX]       with -i, keep each original as FILE.orig (or SUFFIX)\n"
    "  -r, -R, --recursive         with -i, -t or --check: walk directories\n"
    "      --replace-linked        with -i, also replace files that have other hard\n"
    "                              links (the links then keep the old bytes)\n"
    "      --any-verdict           write the plain repair of each FILE (with -i:\n"
    "                              repair it) whatever its verdict\n"
    "      --changes               with -i or -t, a line only for each file changed or\n"
    "                              failed (and the summary)\n"
    "  -j, --jobs=N                with --check or -t, work on N files side by side\n"
    "                              (0: one per processor), reported in file order\n"
    "  -h, --help                  print this help and exit\n"
    "  -V, --version               print the version and exit\n"
    "INFILE or OUTFILE '-' is standard input or standard output.\n"
    "\n"
    "Exit status:\n"
    "  0  repaired (with or without the not-cooked warning)\n"
    "  1  refused or failed (with -t: any file)\n"
    "  2  wrong usage\n"
    "  3  a file to leave alone: with --check, not damaged, not sure, nothing to\n"
    "     repair, text; in a repair, a file not damaged whose CR LF pairs belong\n"
    "     to it (nothing is written for it)\n"
    "  4  a file needs the guided repair, -g (MPEG audio cooked carefully, CRs\n"
    "     lost): without -g nothing is written for it and -i leaves it alone;\n"
    "     status 0 means the plain repair is right for every file\n"
    "  5  a file is damaged and no repair makes it whole (cooked carefully or CRs\n"
    "     lost outside MPEG audio, every CR turned into LF, CRs removed, CR NUL\n"
    "     turned into CR, cut short, damaged): nothing is written for it, -i\n"
    "     leaves it alone\n"
    "  6  with -g: a file written with its frames whole, but some CRs placed by\n"
    "     guesses that nothing verified, or not put back in a tag (status 0:\n"
    "     every CR decided by the file's structure or confirmed by the\n"
    "     encoder's music CRC)\n";

}  // namespace kelbrin::messages

# shellcheck shell=bash
# Helpers shared by the benchmark scripts (sourced, not run).

# Prints numerator / denominator as "N.NN x", or "n/a" when either is not a number (a failed
# command's figure) or is below a millisecond: /usr/bin/time counts in 10 ms steps, so a short
# run can measure 0.000 s, and a ratio to or of it says nothing.
ratio() {  # numerator denominator [decimals]
    perl -e '
        my ($n, $d, $places) = @ARGV;
        my $number = qr/^\s*[0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?\s*$/;
        if ($n !~ $number || $d !~ $number || $n < 0.001 || $d < 0.001) { print "n/a"; exit 0; }
        printf "%.*f x", $places, $n / $d;
    ' "$1" "$2" "${3:-2}"
}

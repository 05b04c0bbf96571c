# shellcheck shell=bash
# Sourced, not run: the job count the scripts that build, test or lint share.
#   . scripts/jobs.sh "$@"; set -- "${args[@]}"   (from the tree's root)
# Takes -j N, -jN, --jobs N or --jobs=N out of the arguments; without one,
# GLYPHKPR_JOBS; without that, every CPU. Leaves the count in $jobs and the
# other arguments, in order, in $args. The count is exported as
# GLYPHKPR_JOBS so the scripts this one runs use the same.
jobs=${GLYPHKPR_JOBS:-}
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -j | --jobs)
      if [ $# -lt 2 ]; then
        echo "scripts/$(basename "$0"): $1 needs a number of jobs" >&2
        exit 2
      fi
      jobs=$2
      shift 2
      ;;
    -j*) jobs=${1#-j} && shift ;;
    --jobs=*) jobs=${1#--jobs=} && shift ;;
    *) args+=("$1") && shift ;;
  esac
done
[ -n "$jobs" ] || jobs=$(nproc)
case "$jobs" in
  *[!0-9]* | 0*)
    echo "scripts/$(basename "$0"): the number of jobs must be a whole number from 1 up, not '$jobs'" >&2
    exit 2
    ;;
esac
export GLYPHKPR_JOBS=$jobs

# Bash completion for rleconv, rlecheck and rlemigrate. bash-completion looks
# a script up by the command's name, so this one is installed under each
# name; it needs nothing of bash-completion's own and can also be sourced by
# hand.
#
# Options are offered as the manual pages spell them, with one hyphen (the
# programs take two as well, and any unique prefix); --help and --version
# work only in full. Arguments are RLE files, named *.rle in any case, or
# compressed so (*.rle.gz, .Z, .bz2, .xz, .zst), and directories.

# Sets COMPREPLY to the file names beginning with $1: all of them when $2 is
# "any", only directories when it is "directory", else only directories and
# RLE files.
_rleconv_files() {
  local name
  local -a names
  mapfile -t names < <(compgen -f -- "$1")
  COMPREPLY=()
  for name in "${names[@]}"; do
    if [[ $2 == any || -d $name ]] ||
      [[ $2 != directory && ${name,,} =~ [.]rle([.](gz|z|bz2|xz|zst))?$ ]]; then COMPREPLY+=("$name"); fi
  done
  # Readline then quotes the names and ends directories with a slash.
  compopt -o filenames 2>/dev/null
  return 0
}

# The value of rleconv's option $1, which may be written as any prefix of its
# name: a file after -alphaout, "all" after -image, the formats after
# -format, the levels after -compression. Fails for an option that takes no
# value.
_rleconv_value() {
  local name=${1#-}
  name=${name#-}
  if [[ -z $name ]]; then
    return 1
  elif [[ alphaout == "$name"* ]]; then
    _rleconv_files "$2" any
  elif [[ image == "$name"* ]]; then
    mapfile -t COMPREPLY < <(compgen -W all -- "$2")
  elif [[ format == "$name"* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "pnm png" -- "$2")
  elif [[ compression == "$name"* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "0 1 2 3 4 5 6 7 8 9" -- "$2")
  else
    return 1
  fi
}

# Completes COMP_WORDS[COMP_CWORD] for a program whose options are the words
# of $1; $2, when given, completes the values of its options as
# _rleconv_value does.
_rleconv_complete() {
  local options=$1 value=${2-} cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local option=$prev after_equals=0 word i
  local -a words
  COMPREPLY=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} == -- ]]; then
      _rleconv_files "$cur" rle
      return
    fi
  done
  # bash splits "-image=all" into the words "-image", "=" and "all".
  if [[ $cur == = ]]; then
    cur=''
    after_equals=1
  elif [[ $prev == = ]] && ((COMP_CWORD >= 2)); then
    option=${COMP_WORDS[COMP_CWORD - 2]}
    after_equals=1
  fi
  if [[ -n $value && $option == -* ]] && "$value" "$option" "$cur"; then
    return
  elif ((after_equals)); then
    return # a value for an option that takes none
  fi
  if [[ $cur == --* ]]; then
    # The two-hyphen spelling of every option, for a user who began with two.
    for word in $options; do
      word=${word#-}
      words+=("--${word#-}")
    done
    mapfile -t COMPREPLY < <(compgen -W "${words[*]}" -- "$cur")
  elif [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  else
    _rleconv_files "$cur" rle
  fi
}

_rleconv() {
  _rleconv_complete "-headerdump -verbose -plain -alphaout -withalpha -image -format -compression --help --version" \
    _rleconv_value
}

_rlecheck() {
  _rleconv_complete "-json -quiet --help --version"
}

# The value of rlemigrate's option $1, as _rleconv_value gives rleconv's: a
# directory after -output (or -o), "keep" or "skip" after -partial, a file
# after -manifest and -files-from, the levels after -compression; nothing to
# offer after -jobs (or -j), a number.
_rlemigrate_value() {
  local name=${1#-}
  name=${name#-}
  if [[ -z $name ]]; then
    return 1
  elif [[ output == "$name"* ]]; then
    _rleconv_files "$2" directory
  elif [[ jobs == "$name"* ]]; then
    COMPREPLY=()
  elif [[ partial == "$name"* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "keep skip" -- "$2")
  elif [[ manifest == "$name"* || files-from == "$name"* ]]; then
    _rleconv_files "$2" any
  elif [[ compression == "$name"* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "0 1 2 3 4 5 6 7 8 9" -- "$2")
  else
    return 1
  fi
}

_rlemigrate() {
  _rleconv_complete "-output -jobs -json -quiet -partial -compression -sync -manifest -files-from -null -verify --help --version" \
    _rlemigrate_value
}

complete -F _rleconv rleconv
complete -F _rlecheck rlecheck
complete -F _rlemigrate rlemigrate

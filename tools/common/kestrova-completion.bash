# Bash completion for the Kestrova tools: the options come from the tool's
# own --help (the option column only, so that words of the descriptions
# such as "16-bit" are not taken), so they never go stale; the options with
# a fixed set of values complete those; anything else completes as a file.
_kestrova_tool() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    if ((COMP_CWORD > 0)); then
        local values=
        case "$1:$prev" in
        *kestrova-pack:--audio) values="g711a g711u g726 adpcm aac pcm none" ;;
        *kestrova-pack:--rtsp-transport) values="tcp udp" ;;
        *kestrova-decode:-f | *kestrova-decode:--format) values="matroska nut y4m raw" ;;
        *kestrova-deint:--kernel) values="scalar mmx sse2 avx2 avx512 neon" ;;
        esac
        if [[ -n $values ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$values" -- "$cur")
            # kestrova-pack --audio also takes a file (the raw form, with --video).
            [[ $prev == --audio ]] && mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -f -- "$cur")
            return
        fi
    fi
    if [[ $cur == -* ]]; then
        local options
        options=$("$1" --help 2>/dev/null | grep -E '^  -' | awk '{print $1}' | tr ',' '\n' | grep -E '^--?[a-zA-Z]' |
            sort -u)
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
}
complete -o filenames -F _kestrova_tool kestrova-pack kestrova-decode kestrova-compare kestrova-deint

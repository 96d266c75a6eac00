# Bash completion for the Kestrova tools: the options come from the tool's
# own --help, so they never go stale; anything else completes as a file.
_kestrova_tool() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    if [[ $cur == -* ]]; then
        local options
        options=$("$1" --help 2>/dev/null | grep -E '^ +-' | grep -oE -- '--?[a-zA-Z][a-zA-Z0-9-]*' | sort -u)
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
}
complete -o filenames -F _kestrova_tool kestrova-pack kestrova-decode kestrova-compare kestrova-deint

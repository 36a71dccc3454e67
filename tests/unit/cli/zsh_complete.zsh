# zsh -f zsh_complete.zsh FOLDER WORDS: prints what zsh's completion system offers, with the
# completions of FOLDER, after the command line WORDS and a Tab in an interactive zsh.
zmodload zsh/zpty
zpty shell 'TERM=dumb zsh -f -i'
zpty -w shell "fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -D; LISTMAX=10000; PS1='>'; print -r -- RE''ADY"
zpty -r -m shell line '*READY*' || { print -r -- "the shell did not start"; exit 1 }
# The Tab lists the offers; Ctrl-U drops the line and the marker ends the listing (the caller's
# deadline ends a shell that never prints it).
zpty -w -n shell "$2"$'\t'
zpty -w -n shell $'\C-u'
zpty -w shell "print -r -- DO''NE"
out=
while zpty -r shell chunk; do
  out+=$chunk
  [[ $out == *DONE* ]] && break
done
print -r -- "$out"
zpty -d shell

# zsh -f zsh_complete.zsh FOLDER WORDS: prints what zsh's completion system offers, with the
# completions of FOLDER, after the command line WORDS and a Tab in an interactive zsh.
zmodload zsh/zpty
zpty shell 'TERM=dumb zsh -f -i'
zpty -w shell "fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -D; LISTMAX=10000; PS1='>'; print -r -- RE''ADY"
zpty -r -m shell line '*READY*' || { print -r -- "the shell did not start"; exit 1 }
# Keys typed before the line editor holds the terminal go through the terminal's own line
# discipline (a Tab echoed, Ctrl-U erasing): type only once the prompt is out.
zpty -r -m shell line '*>*' || { print -r -- "no prompt"; exit 1 }
# The Tab lists the offers; Ctrl-U drops the line and the marker ends the listing (the caller's
# deadline ends a shell that never prints it). zsh lists nothing while more keys wait to be
# read, so the Ctrl-U goes only once the listing has begun.
zpty -w -n shell "$2"$'\t'
out=
zpty -r -m shell out '*--*' || { print -r -- "no listing after the Tab"; exit 1 }
zpty -w -n shell $'\C-u'
zpty -w shell "print -r -- DO''NE"
while zpty -r shell chunk; do
  out+=$chunk
  [[ $out == *DONE* ]] && break
done
print -r -- "$out"
zpty -d shell

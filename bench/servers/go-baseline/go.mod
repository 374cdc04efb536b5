module quillmere.bench/go-baseline

go 1.19

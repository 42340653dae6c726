! Fortran interface to sdpminf_unsteadyso.so (sdpminf_unsteadyso.dll).
!
!     use sdpminf_unsteadyso
!     call sdpminf_unsteady_subsonic(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, &
!                                    src_steady, dbl_steady, dd_steady, flow, &
!                                    mc, nc, mp, np, md, nd, &
!                                    src_re, src_im, dbl_re, dbl_im, dd_re, dd_im)
!
! Compile this file with the host (it is source because .mod files differ
! between compilers) and link the library.
!
! The library's arrays are row-major; read in Fortran's column-major order
! they are the transposes. With Nc = mc*nc receiving points, Na = mp*np
! source-and-doublet panels and Nb = md*nd doublet-only panels:
!
!   xc, yc, zc                  xc(nc, mc): point (i, j) is xc(j+1, i+1)
!   xp, yp, zp, nxp             xp(np, mp), and xd, yd, zd as xd(nd, md)
!   src_steady, dbl_steady,     src_steady(Na, Nc): src_steady(s+1, q+1) is
!   src_re, src_im,             the pair of receiving point q = i*nc + j and
!   dbl_re, dbl_im              panel s = k*np + l
!   dd_steady, dd_re, dd_im     dd_steady(Nb, Nc), pair (q, t) at (t+1, q+1)
!   flow                        flow(1) = K, flow(2) = M
!
! Any array of the right number of elements will do (assumed size), one- or
! more-dimensional. Each influence matrix may have at most 2**31 - 1
! elements; outputs must not overlap inputs or each other. A count of zero or
! less makes the loops it bounds run no pass.
module sdpminf_unsteadyso
  use, intrinsic :: iso_c_binding, only: c_double, c_int
  implicit none
  private
  public :: sdpminf_unsteady_subsonic

  interface
    subroutine sdpminf_unsteady_subsonic(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, &
                                         src_steady, dbl_steady, dd_steady, flow, &
                                         mc, nc, mp, np, md, nd, &
                                         src_re, src_im, dbl_re, dbl_im, dd_re, dd_im) &
        bind(C, name="sdpminf_unsteady_subsonic")
      import :: c_double, c_int
      real(c_double), intent(in) :: xc(*), yc(*), zc(*)
      real(c_double), intent(in) :: xp(*), yp(*), zp(*), nxp(*)
      real(c_double), intent(in) :: xd(*), yd(*), zd(*)
      real(c_double), intent(in) :: src_steady(*), dbl_steady(*), dd_steady(*)
      real(c_double), intent(in) :: flow(2)
      integer(c_int), value, intent(in) :: mc, nc, mp, np, md, nd
      real(c_double), intent(out) :: src_re(*), src_im(*), dbl_re(*), dbl_im(*)
      real(c_double), intent(out) :: dd_re(*), dd_im(*)
    end subroutine sdpminf_unsteady_subsonic
  end interface
end module sdpminf_unsteadyso
